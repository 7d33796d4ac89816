# Fails unless the dynamic symbol table of LIBRARY defines exactly the functions that HEADER
# declares with TESSIMOR_API: nothing missing, nothing else leaking out.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_output RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

set(exported)
string(REPLACE "\n" ";" nm_lines "${nm_output}")
foreach(line IN LISTS nm_lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    set(symbol ${CMAKE_MATCH_1})
    if(NOT symbol MATCHES "^_(init|fini)$")
      list(APPEND exported ${symbol})
    endif()
  endif()
endforeach()

file(READ ${HEADER} header_text)
string(REGEX MATCHALL "TESSIMOR_API[^;(]*[ *]tessimor_[a-z0-9_]+\\(" declarations "${header_text}")
set(declared)
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "tessimor_[a-z0-9_]+" name "${declaration}")
  list(APPEND declared ${name})
endforeach()

list(SORT exported)
list(SORT declared)
set(unexpected ${exported})
list(REMOVE_ITEM unexpected ${declared})
set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
if(unexpected OR missing)
  message(FATAL_ERROR "exported symbols differ from the header\n"
    "  exported but not declared: ${unexpected}\n  declared but not exported: ${missing}")
endif()
list(LENGTH declared count)
message(STATUS "${count} exported functions match the header")
