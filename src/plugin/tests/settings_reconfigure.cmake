# cmake -P, -DWORK=<empty directory>: a small project that takes the settings as the
# top-level build does, configured and configured again as a user changes them.
cmake_minimum_required(VERSION 3.25)
get_filename_component(origins_cmake ${CMAKE_CURRENT_LIST_DIR}/../origins.cmake ABSOLUTE)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/src")
file(WRITE "${WORK}/src/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(settings NONE)
include(${origins_cmake})
zk_home_page_settings()
file(WRITE \${CMAKE_BINARY_DIR}/origins.txt \"\${ZK_HOME_PAGE_URL}|\${ZK_PLUGIN_ORIGINS}\")
")

set(failures 0)
# Configures the tree tree with the options; want: "home page|origins", or FAIL.
function(configure tree want)
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK}/src" -B "${WORK}/${tree}" ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(rc EQUAL 0)
    file(READ "${WORK}/${tree}/origins.txt" got)
  else()
    set(got FAIL)
  endif()
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${tree} ${ARGN}: got \"${got}\", expected \"${want}\"\n${err}")
    math(EXPR f "${failures} + 1")
    set(failures ${f} PARENT_SCOPE)
  endif()
endfunction()

# The origins follow the home page, upper-case scheme and host included.
configure(a "https://www.example.com/|https://www.example.com")
configure(a "HTTPS://Bank.Example:8443/EBank|https://bank.example:8443"
          -DZK_HOME_PAGE_URL=HTTPS://Bank.Example:8443/EBank)
configure(a "HTTPS://Bank.Example:8443/EBank|https://bank.example:8443")
# Set by the user: they stay when the home page changes.
configure(a "https://new.example/|https://other.example" -DZK_HOME_PAGE_URL=https://new.example/
          -DZK_PLUGIN_ALLOWED_ORIGINS=https://Other.Example:443)
configure(a "https://third.example/|https://other.example"
          -DZK_HOME_PAGE_URL=https://third.example/)
# Set at the first configure.
configure(b "https://b.example/|https://set.example" -DZK_HOME_PAGE_URL=https://b.example/
          -DZK_PLUGIN_ALLOWED_ORIGINS=https://set.example)
configure(b "https://c.example/|https://set.example" -DZK_HOME_PAGE_URL=https://c.example/)
# Home pages that are no https address.
foreach(page "http://www.example.com/" "https://" "ftp://x.example/" "https://x.example/a b")
  configure(c FAIL "-DZK_HOME_PAGE_URL=${page}")
endforeach()

file(REMOVE_RECURSE "${WORK}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
