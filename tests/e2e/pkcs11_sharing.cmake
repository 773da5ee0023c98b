# Programs sharing one key through the installed module: served in turn, beside idle
# connections on the service, beside a listing program, past killed programs.
if(NOT ZK_UNIT_ONLY)
  set(_with ${CMAKE_CURRENT_SOURCE_DIR}/with-service.sh ${CMAKE_INSTALL_PREFIX} --provision demo)
  set(_sharing ${CMAKE_CURRENT_SOURCE_DIR}/pkcs11_sharing.sh ${CMAKE_INSTALL_PREFIX}
               ${ZK_DEFAULT_USER_PIN})
  add_test(NAME e2e_sharing_signers COMMAND ${_with} -- ${_sharing} signers)
  add_test(NAME e2e_sharing_idle COMMAND ${_with} -- ${_sharing} idle)
  add_test(NAME e2e_sharing_button
           COMMAND ${_with} --confirm ok --confirm-delay-ms 500 --confirm-digests -- ${_sharing} button)
  add_test(NAME e2e_sharing_killed COMMAND ${_with} -- ${_sharing} killed)
  set_tests_properties(e2e_sharing_signers e2e_sharing_idle e2e_sharing_button e2e_sharing_killed
                       PROPERTIES FIXTURES_REQUIRED e2e_prefix LABELS e2e TIMEOUT 120
                       ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:;QT_QPA_PLATFORM=unset:")
endif()
