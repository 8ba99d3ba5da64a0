# Run by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): the time that
# every file and archive member of the package carries. It is the last
# commit's time where the source is a git checkout, else the date of the
# changelog's newest entry; a SOURCE_DATE_EPOCH already set is kept. So two
# builds of one commit give the same bytes, wherever and whenever they run.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_CAESAR_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    file(STRINGS "${CPACK_CAESAR_SOURCE_DIR}/packaging/changelog" signed REGEX "^ -- ")
    list(GET signed 0 newest)
    string(REGEX REPLACE "^.*>  " "" date "${newest}")
    execute_process(COMMAND date -d "${date}" +%s OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
