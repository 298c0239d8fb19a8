# The check of the built-in relay address, case by case: cmake -P this file.
include(${CMAKE_CURRENT_LIST_DIR}/ServerURL.cmake)

string(ASCII 1 soh)
string(ASCII 127 del)
# Each case: the address, then a word of the fault, or "ok".
set(cases
  "wss://localhost:8443|ok"
  "wss://relay.example.org|ok"
  "wss://127.0.0.1:443|ok"
  "wss://[::1]:18443|ok"
  "ws://relay.example.org|wss://"
  "https://relay.example.org|wss://"
  "wss://|no host"
  "wss://h?x|query"
  "wss://h#f|fragment"
  "wss://user@h|user part"
  "wss://user:pw@h:443|user part"
  "wss://h/|path"
  "wss://h/ws|path"
  "wss://h%00st|percent-escape"
  "w:${soh}|control character"
  "wss://h${del}st|control character"
  "wss://h st|host must be"
  "wss://h:|host must be"
  "wss://h:0|port 0"
  "wss://h:65536|port 65536"
  "wss://h:1234567|port 1234567"
)
set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 url)
  list(GET parts 1 want)
  velastro_server_url_fault("${url}" fault)
  if(want STREQUAL "ok")
    set(good FALSE)
    if(fault STREQUAL "")
      set(good TRUE)
    endif()
  else()
    string(FIND "${fault}" "${want}" at)
    set(good FALSE)
    if(NOT at EQUAL -1)
      set(good TRUE)
    endif()
  endif()
  if(NOT good)
    message(SEND_ERROR "\"${url}\": expected \"${want}\", got \"${fault}\"")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()
if(failed GREATER 0)
  message(FATAL_ERROR "${failed} address cases failed")
endif()
