# Export list of the driver library: every interface function exported under its
# linkage, nothing else. Include after the QXBankDriver_ZK_2G target is defined.
find_program(ZK_NM nm REQUIRED)
add_test(NAME driver_exports
         COMMAND ${CMAKE_COMMAND} -DNM=${ZK_NM} -DLIB=$<TARGET_FILE:QXBankDriver_ZK_2G>
                 -DEXPECTED=${CMAKE_CURRENT_LIST_DIR}/exports.txt
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)
set_tests_properties(driver_exports PROPERTIES LABELS unit)
