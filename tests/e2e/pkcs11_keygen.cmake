# Key generation, ciphers and digests through pkcs11-tool and PyKCS11 against the
# installed module, each beside its own key and service.
if(NOT ZK_UNIT_ONLY)
  add_test(NAME e2e_pkcs11_keygen_tool
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/with-service.sh ${CMAKE_INSTALL_PREFIX} --
                   ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11_keygen_tool.sh ${CMAKE_INSTALL_PREFIX}
                   ${ZK_DEFAULT_USER_PIN})
  add_test(NAME e2e_pkcs11_keygen_pykcs11
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/with-service.sh ${CMAKE_INSTALL_PREFIX} --
                   /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11_keygen_pykcs11.py
                   ${CMAKE_INSTALL_FULL_LIBDIR}/libQXBankP11_ZK_2G.so ${ZK_DEFAULT_USER_PIN})
  set_tests_properties(e2e_pkcs11_keygen_tool e2e_pkcs11_keygen_pykcs11 PROPERTIES
                       FIXTURES_REQUIRED e2e_prefix LABELS e2e TIMEOUT 120
                       ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:;QT_QPA_PLATFORM=unset:")
endif()
