# cmake -P: the configure-time forms of the plug-in's allowed origins.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../origins.cmake)

set(failures 0)
macro(expect what input got want)
  if(NOT "${got}" STREQUAL "${want}")
    message(SEND_ERROR "${what}(\"${input}\") gave \"${got}\", expected \"${want}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()

# origin | as compared ("" : not an https origin)
set(origins
  "https://www.example.com|https://www.example.com"
  "https://www.example.com:443|https://www.example.com"
  "https://www.example.com:0443|https://www.example.com"
  "https://www.example.com:|https://www.example.com"
  "HTTPS://WWW.Example.COM:443|https://www.example.com"
  "https://bank.example:8443|https://bank.example:8443"
  "https://bank.example:08443|https://bank.example:8443"
  "https://bank.example:65535|https://bank.example:65535"
  "https://bank.example:65536|"
  "https://bank.example:0000000000443|https://bank.example"
  "https://bank.example:100000|"
  "http://www.example.com|"
  "https://www.example.com/|"
  "https://user@www.example.com|"
  "https://|"
  "|")
foreach(c IN LISTS origins)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 input)
  list(GET c 1 want)
  zk_https_origin("${input}" got)
  expect(zk_https_origin "${input}" "${got}" "${want}")
endforeach()

# home page address | the default allowed origin
set(pages
  "https://www.example.com/|https://www.example.com"
  "https://WWW.Example.com/EBank/Login.html|https://www.example.com"
  "https://www.example.com:443/ebank?x=1|https://www.example.com"
  "https://bank.example:8443#top|https://bank.example:8443"
  "http://www.example.com/|")
foreach(c IN LISTS pages)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 input)
  list(GET c 1 want)
  zk_home_page_origin("${input}" got)
  expect(zk_home_page_origin "${input}" "${got}" "${want}")
endforeach()

zk_https_origins(list "https://A.example:443" "https://b.example:8443")
expect(zk_https_origins "A, b" "${list}" "https://a.example;https://b.example:8443")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
