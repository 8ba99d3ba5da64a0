# cmake -DNM=nm -DOBJECTS=kernel_avx2.o -P check_avx2_exports.cmake
#
# Fails unless the object built for AVX2 defines, of all the symbols other
# files could bind to, only the AVX2 kernel's entry point (and what a
# sanitizer adds for its own bookkeeping, and DW.ref.__gxx_personality_v0,
# which --coverage adds: a weak pointer to the C++ library's unwinding
# routine, data that holds no AVX2 code, the same in every object).
execute_process(COMMAND ${NM} --defined-only --extern-only --demangle ${OBJECTS}
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECTS}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(entry_point_found OFF)
set(strays "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  if(name MATCHES "^encipher_to_terminator_avx2\\(")
    set(entry_point_found ON)
  elseif(NOT name MATCHES "^(__asan|__odr_asan|__sancov|__ubsan|___asan|DW\\.ref\\.__gxx_personality_v0$)")
    string(APPEND strays "\n  ${line}")
  endif()
endforeach()
if(NOT entry_point_found)
  message(FATAL_ERROR "the AVX2 object does not define encipher_to_terminator_avx2:\n${listing}")
endif()
if(NOT strays STREQUAL "")
  message(FATAL_ERROR "the AVX2 object defines symbols other files could bind to:${strays}")
endif()
message(STATUS "the AVX2 object exports its kernel only")
