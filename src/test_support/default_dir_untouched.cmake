# cmake -DPROGRAM=<test program> -DFILTER=<one test> -P default_dir_untouched.cmake
# Runs the test with ZK_RUNTIME_DIR unset and XDG_RUNTIME_DIR at a scratch directory;
# fails when the test fails or leaves anything in the scratch directory.
string(RANDOM LENGTH 10 _tag)
set(_xdg /tmp/zk-xdg-check-${_tag})
file(MAKE_DIRECTORY ${_xdg})
file(CHMOD ${_xdg} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=ZK_RUNTIME_DIR --unset=DISPLAY
          --unset=WAYLAND_DISPLAY --unset=QT_QPA_PLATFORM XDG_RUNTIME_DIR=${_xdg}
          ${PROGRAM} --gtest_filter=${FILTER}
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
file(GLOB _left LIST_DIRECTORIES true ${_xdg}/*)
file(REMOVE_RECURSE ${_xdg})
if(NOT _rc EQUAL 0 OR NOT _out MATCHES "PASSED  \\] 1 test\\.")
  message(FATAL_ERROR "${FILTER} did not pass:\n${_out}")
endif()
if(_left)
  message(FATAL_ERROR "${FILTER} wrote into the default runtime directory: ${_left}")
endif()
