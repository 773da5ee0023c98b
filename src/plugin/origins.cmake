# https origins in the form browsers compare them: scheme and host in lower case, no port
# where it is 443, no leading zeros in a port.

# out: text as such an origin, or the empty text when text is not an https origin.
function(zk_https_origin text out)
  string(TOLOWER "${text}" t)
  set(result "")
  if(t MATCHES "^https://([a-z0-9.-]+)(:([0-9]*))?$")
    set(host "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^0+" "" port "${CMAKE_MATCH_3}")
    string(LENGTH "${port}" digits)
    if(port STREQUAL "" OR port STREQUAL "443")
      set(result "https://${host}")
    elseif(digits LESS_EQUAL 5 AND port LESS_EQUAL 65535)
      set(result "https://${host}:${port}")
    endif()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# out: the origin of an https address (empty when it has none).
function(zk_home_page_origin url out)
  string(REGEX MATCH "^[Hh][Tt][Tt][Pp][Ss]://[^/?#]*" origin "${url}")
  zk_https_origin("${origin}" origin)
  set(${out} "${origin}" PARENT_SCOPE)
endfunction()

# out: the list of origins in that form; configuring fails on an entry that is none.
function(zk_https_origins out)
  set(result "")
  foreach(entry IN LISTS ARGN)
    zk_https_origin("${entry}" origin)
    if(origin STREQUAL "")
      message(FATAL_ERROR "ZK_PLUGIN_ALLOWED_ORIGINS: \"${entry}\" is not an https origin")
    endif()
    list(APPEND result "${origin}")
  endforeach()
  if(result STREQUAL "")
    message(FATAL_ERROR "ZK_PLUGIN_ALLOWED_ORIGINS: no origin given")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
