# Checks the built-in relay address (VELASTRO_SERVER_URL) when the project is
# configured: wss://host[:port] and nothing else. The agent appends
# "/ws/agent" and dials the host as written, so a path, a query, a fragment
# or a user part would change the request it sends, and a percent-escape or
# a control character in the host would dial another name than the Host
# header carries. A bad address stops the configuration, naming the fault.

# Sets `out` to what is wrong with `url`, or to "" when it is a relay address.
function(velastro_server_url_fault url out)
  set(fault "")
  string(ASCII 127 del)
  set(controls "${del}")
  foreach(code RANGE 1 31)
    string(ASCII ${code} c)
    string(APPEND controls "${c}")
  endforeach()
  string(REGEX MATCH "[${controls}]" control "${url}")

  if(NOT control STREQUAL "")
    set(fault "it holds a control character")
  elseif(NOT url MATCHES "^wss://")
    set(fault "it must begin with wss://")
  else()
    string(REGEX REPLACE "^wss://" "" rest "${url}")
    if(rest MATCHES "@")
      set(fault "it has a user part (\"@\")")
    elseif(rest MATCHES "\\?")
      set(fault "it has a query (\"?\")")
    elseif(rest MATCHES "#")
      set(fault "it has a fragment (\"#\")")
    elseif(rest MATCHES "/")
      set(fault "it has a path; the agent adds /ws/agent itself")
    elseif(rest MATCHES "%")
      set(fault "its host has a percent-escape")
    elseif(rest STREQUAL "")
      set(fault "it has no host")
    elseif(NOT rest MATCHES "^(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9._-]+)(:[0-9]+)?$")
      set(fault "the host must be a name, an IPv4 address or an IPv6 address in brackets, optionally followed by :PORT")
    elseif(rest MATCHES ":([0-9]+)$")
      set(port "${CMAKE_MATCH_1}")
      string(LENGTH "${port}" digits)
      if(digits GREATER 5 OR port EQUAL 0 OR port GREATER 65535)
        set(fault "its port ${port} is not in 1-65535")
      endif()
    endif()
  endif()

  set(${out} "${fault}" PARENT_SCOPE)
endfunction()

function(velastro_check_server_url url)
  velastro_server_url_fault("${url}" fault)
  if(NOT fault STREQUAL "")
    message(FATAL_ERROR
      "VELASTRO_SERVER_URL \"${url}\" is not a relay address: ${fault}. "
      "Expected wss://host or wss://host:port, e.g. wss://relay.example.org")
  endif()
endfunction()
