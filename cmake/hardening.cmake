# Hardening, as Debian builds every package (dpkg-buildflags with
# hardening=+all), for every target of the build: the program, the AVX2
# object, the tests and their helpers (the fault-injection library has all
# but fortify, see tests/CMakeLists.txt). Included once, from the top
# CMakeLists.txt, before any target is made.
#
#   -fstack-protector-strong      a canary in every function with an array
#                                 or an address taken
#   -fstack-clash-protection      large stack frames probed a page at a time
#   -fcf-protection (x86)         IBT and SHSTK notes and end-branch marks
#   -mbranch-protection=standard  (aarch64) pointer authentication and BTI
#   -D_FORTIFY_SOURCE=3           checked forms of the C library's calls
#                                 (2 on compilers without the dynamic
#                                 object sizes that 3 needs); only with
#                                 optimisation, and not under the
#                                 sanitizers, whose runtime checks those
#                                 calls itself
#   position-independent executables, and -z relro -z now: the relocations
#   are all made at start-up and then made read-only
#   -Wformat -Werror=format-security
#
# CAESAR_HARDENING_COMPILE (all but fortify), CAESAR_FORTIFY_COMPILE and
# CAESAR_HARDENING_LINK hold the same flags for a target that sets its own
# options (the fault-injection library).
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(CAESAR_HARDENING_COMPILE -fstack-protector-strong -Wformat -Werror=format-security)
check_cxx_compiler_flag(-fstack-clash-protection CAESAR_HAVE_STACK_CLASH_PROTECTION)
if(CAESAR_HAVE_STACK_CLASH_PROTECTION)
  list(APPEND CAESAR_HARDENING_COMPILE -fstack-clash-protection)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  list(APPEND CAESAR_HARDENING_COMPILE -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND CAESAR_HARDENING_COMPILE -mbranch-protection=standard)
endif()

set(CAESAR_FORTIFY_COMPILE "")
if(NOT CAESAR_SANITIZE AND NOT CAESAR_FUZZ)
  set(fortify_level 2)
  if((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
     OR (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 10))
    set(fortify_level 3)
  endif()
  # Fortify needs optimisation: a -O0 build gets none (and no warning).
  set(CAESAR_FORTIFY_COMPILE "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>"
                             "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=${fortify_level}>")
endif()

set(CAESAR_HARDENING_LINK -Wl,-z,relro -Wl,-z,now)

check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(${CAESAR_HARDENING_COMPILE} ${CAESAR_FORTIFY_COMPILE})
add_link_options(${CAESAR_HARDENING_LINK})
