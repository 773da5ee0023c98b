# Signing through the installed module with real clients, and NSS listing the key's
# certificate; each beside its own key and service, in a host with no display.
if(NOT ZK_UNIT_ONLY)
  set(_with ${CMAKE_CURRENT_SOURCE_DIR}/with-service.sh ${CMAKE_INSTALL_PREFIX} --provision demo)
  add_test(NAME e2e_pkcs11_sign_tool
           COMMAND ${_with} -- ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11_sign_tool.sh
                   ${CMAKE_INSTALL_PREFIX} ${ZK_DEFAULT_USER_PIN} plain)
  add_test(NAME e2e_pkcs11_sign_tool_confirm
           COMMAND ${_with} --confirm manual --confirm-digests --
                   ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11_sign_tool.sh ${CMAKE_INSTALL_PREFIX}
                   ${ZK_DEFAULT_USER_PIN} confirm)
  add_test(NAME e2e_pkcs11_sign_pykcs11
           COMMAND ${_with} -- /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11_sign_pykcs11.py
                   ${CMAKE_INSTALL_FULL_LIBDIR}/libQXBankP11_ZK_2G.so ${ZK_DEFAULT_USER_PIN})
  add_test(NAME e2e_nss_list
           COMMAND ${_with} -- ${CMAKE_CURRENT_SOURCE_DIR}/nss_list.sh ${CMAKE_INSTALL_PREFIX}
                   ${ZK_DEFAULT_USER_PIN})
  set_tests_properties(e2e_pkcs11_sign_tool e2e_pkcs11_sign_tool_confirm e2e_pkcs11_sign_pykcs11
                       e2e_nss_list PROPERTIES
                       FIXTURES_REQUIRED e2e_prefix LABELS e2e TIMEOUT 120
                       ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:;QT_QPA_PLATFORM=unset:")
endif()
