# Several programs on one key at once, through the installed libraries, each scenario
# beside its own key and service, in a host with no display.
if(NOT ZK_UNIT_ONLY)
  set(_with ${CMAKE_CURRENT_SOURCE_DIR}/with-service.sh ${CMAKE_INSTALL_PREFIX} --provision demo)
  set(_shared ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11_shared_key.sh ${CMAKE_INSTALL_PREFIX}
              ${ZK_DEFAULT_USER_PIN})
  add_test(NAME e2e_shared_key_sign COMMAND ${_with} -- ${_shared} sign)
  add_test(NAME e2e_shared_key_open COMMAND ${_with} -- ${_shared} open)
  add_test(NAME e2e_shared_key_button
           COMMAND ${_with} --confirm manual --confirm-digests -- ${_shared} button)
  add_test(NAME e2e_shared_key_killed
           COMMAND ${_with} --confirm manual --confirm-digests -- ${_shared} killed)
  set_tests_properties(e2e_shared_key_sign e2e_shared_key_open e2e_shared_key_button
                       e2e_shared_key_killed PROPERTIES
                       FIXTURES_REQUIRED e2e_prefix LABELS e2e TIMEOUT 200
                       ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:;QT_QPA_PLATFORM=unset:")
endif()
