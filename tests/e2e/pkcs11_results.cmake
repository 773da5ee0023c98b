# Results checked with OpenSSL: imports, the two key contexts, RSA blocks, certificates and
# secret-key round trips through PyKCS11, a written private key and the documented
# departures through pkcs11-tool, the key objects each mechanism takes, multi-part ciphers
# cut at random and the user types of C_Login, and a key that confirms its digests; each
# beside its own demo key and service.
if(NOT ZK_UNIT_ONLY)
  set(_with ${CMAKE_CURRENT_SOURCE_DIR}/with-service.sh ${CMAKE_INSTALL_PREFIX} --provision demo)
  add_test(NAME e2e_pkcs11_results_pykcs11
           COMMAND ${_with} -- /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11_results_pykcs11.py
                   ${CMAKE_INSTALL_FULL_LIBDIR}/libQXBankP11_ZK_2G.so ${ZK_DEFAULT_USER_PIN})
  add_test(NAME e2e_pkcs11_results_tool
           COMMAND ${_with} -- ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11_results_tool.sh
                   ${CMAKE_INSTALL_PREFIX} ${ZK_DEFAULT_USER_PIN})
  add_test(NAME e2e_pkcs11_results_ops
           COMMAND ${_with} -- /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11_results_ops.py
                   ${CMAKE_INSTALL_FULL_LIBDIR}/libQXBankP11_ZK_2G.so ${ZK_DEFAULT_USER_PIN})
  add_test(NAME e2e_pkcs11_results_confirm
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/with-service.sh ${CMAKE_INSTALL_PREFIX} --provision demo
                   --confirm-digests --confirm cancel --confirm-delay-ms 3000
                   -- /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11_results_confirm.py
                   ${CMAKE_INSTALL_FULL_LIBDIR}/libQXBankP11_ZK_2G.so ${ZK_DEFAULT_USER_PIN})
  set_tests_properties(e2e_pkcs11_results_pykcs11 e2e_pkcs11_results_tool e2e_pkcs11_results_ops
                       e2e_pkcs11_results_confirm PROPERTIES
                       FIXTURES_REQUIRED e2e_prefix LABELS e2e TIMEOUT 120
                       ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:;QT_QPA_PLATFORM=unset:")
endif()
