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

# The home page address and the plug-in's origins, as cache variables. ZK_PLUGIN_ALLOWED_ORIGINS
# follows the home page's origin on every configure while it holds the origin it was last
# given from it (or nothing yet); a value set to anything else stays. Sets ZK_PLUGIN_ORIGINS.
# Configuring fails on a home page that is no https address (scheme and host in any case).
function(zk_home_page_settings)
  set(ZK_HOME_PAGE_URL "https://www.example.com/" CACHE STRING "Online-banking home page address")
  if(NOT ZK_HOME_PAGE_URL MATCHES
     "^[Hh][Tt][Tt][Pp][Ss]://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~!$&'()*+,;=:@%/?-]*)?$")
    message(FATAL_ERROR "ZK_HOME_PAGE_URL must be an https address, not \"${ZK_HOME_PAGE_URL}\"")
  endif()
  zk_home_page_origin("${ZK_HOME_PAGE_URL}" home_origin)
  set(doc "https origins whose pages may use the plug-in's key members (a list; by default the home page's origin)")
  if(NOT DEFINED CACHE{ZK_PLUGIN_ALLOWED_ORIGINS} OR
     (DEFINED CACHE{ZK_PLUGIN_ORIGINS_FOLLOWED} AND
      "${ZK_PLUGIN_ALLOWED_ORIGINS}" STREQUAL "${ZK_PLUGIN_ORIGINS_FOLLOWED}"))
    set(ZK_PLUGIN_ALLOWED_ORIGINS "${home_origin}" CACHE STRING "${doc}" FORCE)
    set(ZK_PLUGIN_ORIGINS_FOLLOWED "${home_origin}" CACHE INTERNAL "origins last taken from the home page")
  else()
    set_property(CACHE ZK_PLUGIN_ALLOWED_ORIGINS PROPERTY TYPE STRING)
    set_property(CACHE ZK_PLUGIN_ALLOWED_ORIGINS PROPERTY HELPSTRING "${doc}")
  endif()
  zk_https_origins(origins ${ZK_PLUGIN_ALLOWED_ORIGINS})
  set(ZK_PLUGIN_ORIGINS "${origins}" PARENT_SCOPE)
endfunction()
