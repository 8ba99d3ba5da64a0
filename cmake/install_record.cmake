# The install's first step and its last (install(CODE) in CMakeLists.txt).
# First, as root into a live prefix (no DESTDIR), cmake/uninstall.sh
# --check refuses directories that others can write. Then, where the
# removal is installed (CAESAR_UNINSTALL), the first step places it and
# the record beside it that it reads: each name this install places
# (CAESAR_NAMES, relative to the prefix) or an earlier one placed, and
# each directory an install made. So an install stopped part way can be
# removed. The last step adds what every install() rule placed. The
# record names paths as installed, without DESTDIR.
set(caesar_destdir "$ENV{DESTDIR}")
set(caesar_record "${CMAKE_INSTALL_PREFIX}/${CAESAR_DATADIR}/installed")
set(caesar_script "${CMAKE_INSTALL_PREFIX}/${CAESAR_DATADIR}/uninstall")
execute_process(COMMAND id -u OUTPUT_VARIABLE caesar_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
list(TRANSFORM CAESAR_NAMES PREPEND "${CMAKE_INSTALL_PREFIX}/" OUTPUT_VARIABLE caesar_names)
if(CAESAR_STEP STREQUAL "first" AND caesar_uid STREQUAL "0" AND caesar_destdir STREQUAL "")
  list(TRANSFORM caesar_names REPLACE "/[^/]*$" "" OUTPUT_VARIABLE dirs)
  execute_process(COMMAND sh "${CAESAR_SCRIPT}" --check ${dirs} ERROR_VARIABLE why RESULT_VARIABLE refused)
  if(refused)
    message(FATAL_ERROR "${why}")
  endif()
endif()
if(CAESAR_UNINSTALL STREQUAL "OFF" OR (CAESAR_UNINSTALL STREQUAL "AUTO" AND NOT caesar_destdir STREQUAL ""))
  return()
elseif(CMAKE_INSTALL_PREFIX MATCHES "\n")
  message(FATAL_ERROR "caesar: the prefix holds a line end, which the install's record cannot")
elseif(CAESAR_STEP STREQUAL "last")
  set(caesar_names "")
  string(LENGTH "${caesar_destdir}" length)
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    string(FIND "${file}" "${caesar_destdir}" at)
    if(at EQUAL 0)
      string(SUBSTRING "${file}" ${length} -1 file)
    endif()
    list(APPEND caesar_names "${file}")
  endforeach()
endif()

# The record so far: every name, and the directories still there. Each
# directory not there yet is one this install makes. The removal and the
# record come last, to be removed last.
set(caesar_made "")
set(caesar_files "")
if(EXISTS "${caesar_destdir}${caesar_record}")
  file(STRINGS "${caesar_destdir}${caesar_record}" lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^file (.*)")
      list(APPEND caesar_files "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^dir (.*)")
      if(IS_DIRECTORY "${caesar_destdir}${CMAKE_MATCH_1}")
        list(APPEND caesar_made "${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
endif()
foreach(name IN LISTS caesar_names)
  cmake_path(GET name PARENT_PATH dir)
  while(NOT IS_DIRECTORY "${caesar_destdir}${dir}" AND NOT dir STREQUAL "/")
    list(APPEND caesar_made "${dir}")
    cmake_path(GET dir PARENT_PATH dir)
  endwhile()
endforeach()
list(APPEND caesar_files ${caesar_names})
list(REMOVE_ITEM caesar_files "${caesar_script}" "${caesar_record}")
list(APPEND caesar_files "${caesar_script}" "${caesar_record}")
list(REMOVE_DUPLICATES caesar_files)
list(REMOVE_DUPLICATES caesar_made)
list(TRANSFORM caesar_made PREPEND "dir ")
list(TRANSFORM caesar_files PREPEND "file ")
string(REPLACE ";" "\n" text "${caesar_made};${caesar_files}")

if(CAESAR_STEP STREQUAL "first")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${CAESAR_DATADIR}" TYPE PROGRAM RENAME uninstall
       FILES "${CAESAR_SCRIPT}")
endif()
file(WRITE "${caesar_destdir}${caesar_record}.new" "# Read by the uninstall script beside it.\n${text}\n")
file(RENAME "${caesar_destdir}${caesar_record}.new" "${caesar_destdir}${caesar_record}")
