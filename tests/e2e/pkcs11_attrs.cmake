# The attributes standard clients read, and the clients that use the key with them: PyKCS11
# through the module and through p11-kit's remoting, GnuTLS p11tool, and a TLS 1.2 client
# authentication of gnutls-cli to openssl s_server on loopback.
if(NOT ZK_UNIT_ONLY)
  set(_p11_module ${CMAKE_INSTALL_FULL_LIBDIR}/libQXBankP11_ZK_2G.so)
  add_test(NAME e2e_pkcs11_attrs_pykcs11
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/with-service.sh ${CMAKE_INSTALL_PREFIX} --provision demo --
                   /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11_attrs_pykcs11.py ${_p11_module}
                   ${ZK_DEFAULT_USER_PIN})
  set(_attr_tests e2e_pkcs11_attrs_pykcs11)
  foreach(_mode pubkey remote tls)
    add_test(NAME e2e_pkcs11_attrs_${_mode}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/with-service.sh ${CMAKE_INSTALL_PREFIX} --provision demo --
                     ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11_attrs_clients.sh ${CMAKE_INSTALL_PREFIX}
                     ${ZK_DEFAULT_USER_PIN} ${_mode})
    list(APPEND _attr_tests e2e_pkcs11_attrs_${_mode})
  endforeach()
  set_tests_properties(${_attr_tests} PROPERTIES
                       FIXTURES_REQUIRED e2e_prefix LABELS e2e TIMEOUT 300
                       ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:;QT_QPA_PLATFORM=unset:")
endif()
