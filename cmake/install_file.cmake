# How each file of the install is put in place, listed, and taken back.
# Included by cmake/install.cmake, which says what goes where.
#
# An install as root may meet a prefix whose folders a group can write
# (Debian's /usr/local is root:staff 2775 on some systems), where a member
# of the group can plant a link at any name, and a checkout whose owner can
# put a link among its files. So:
#
# - Every file is first made whole, with its final mode, in a private
#   folder (mktemp -d, 0700, in TMPDIR) that no one else can enter: a copy
#   of a checkout file is taken with cp -P, which never follows a link, and
#   refused if the copy is a link; edits, gzip and strip happen there.
# - It is then put at its place by cp --remove-destination, which removes
#   whatever name stands there (a planted link goes, its target stays as it
#   was), makes the file new with O_EXCL (a link planted in between makes it
#   fail, never followed) and sets the mode on the open file. A folder at a
#   file's place fails the install.
# - A missing folder is made with mkdir (which never follows a link) and
#   listed as the install's own; an existing one, or an existing link to a
#   folder (Debian's /usr/local/man), is used as it is and never listed.
# - The list of what was made (each file with its SHA-256, each folder the
#   install created) is written, as the last files, with the script that
#   reads it to take the install back (cmake/uninstall.sh), inside the
#   prefix, in a folder that must be the installer's alone (an install
#   that finds it otherwise is taken back). Nothing is written in the
#   build folder.
# - Any failure while placing takes back what this install made so far,
#   removes the private folder and then stops the install.
#
# Paths with a newline or a semicolon are refused: the list has one entry
# a line, and CMake's own lists are split at semicolons.

# Starts an install: makes the private folder that every file is made in.
function(caesar_install_start)
  execute_process(COMMAND mktemp -d -t caesar-install.XXXXXXXX OUTPUT_VARIABLE staging
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT IS_DIRECTORY "${staging}")
    message(FATAL_ERROR "caesar: mktemp -d made no private folder to make the install's files in")
  endif()
  set_property(GLOBAL PROPERTY caesar_staging "${staging}")
  set_property(GLOBAL PROPERTY caesar_staged_count 0)
  set_property(GLOBAL PROPERTY caesar_jobs "")
  set_property(GLOBAL PROPERTY caesar_placed "")
  set_property(GLOBAL PROPERTY caesar_folders "")
endfunction()

# Stops the install with `why`, after removing each file it placed and each
# folder it made (where that is empty), last first, and its private folder.
function(caesar_install_take_back why)
  get_property(placed GLOBAL PROPERTY caesar_placed)
  get_property(folders GLOBAL PROPERTY caesar_folders)
  get_property(staging GLOBAL PROPERTY caesar_staging)
  list(REVERSE placed)
  foreach(file IN LISTS placed)
    file(REMOVE "${file}")
  endforeach()
  list(REVERSE folders)
  foreach(folder IN LISTS folders)
    execute_process(COMMAND rmdir -- "${folder}" ERROR_QUIET)
  endforeach()
  file(REMOVE_RECURSE "${staging}")
  message(FATAL_ERROR "caesar: ${why}; what this install had made is taken back")
endfunction()

# Refuses a path that the list cannot hold.
function(caesar_check_path path)
  if(path MATCHES "[\n;]")
    caesar_install_take_back("the path \"${path}\" holds a newline or a semicolon, which the install's list cannot")
  endif()
endfunction()

# Sets `out` to a new name in the private folder.
function(caesar_staged_name out)
  get_property(staging GLOBAL PROPERTY caesar_staging)
  get_property(count GLOBAL PROPERTY caesar_staged_count)
  math(EXPR count "${count} + 1")
  set_property(GLOBAL PROPERTY caesar_staged_count ${count})
  set(${out} "${staging}/${count}" PARENT_SCOPE)
endfunction()

# Copies the regular file `source` into the private folder, never through a
# link, and sets `out` to the copy. Under CAESAR_SOURCE_DIR, no folder
# between it and the file may be a link either: a file reached through a
# link is no file of the checkout.
function(caesar_stage_copy source out)
  string(FIND "${source}" "${CAESAR_SOURCE_DIR}/" at)
  if(at EQUAL 0)
    get_filename_component(folder "${source}" DIRECTORY)
    while(NOT folder STREQUAL CAESAR_SOURCE_DIR)
      if(IS_SYMLINK "${folder}")
        caesar_install_take_back("${folder} is a link: only files of the checkout are installed")
      endif()
      get_filename_component(folder "${folder}" DIRECTORY)
    endwhile()
  endif()
  caesar_staged_name(staged)
  execute_process(COMMAND cp -P -- "${source}" "${staged}" RESULT_VARIABLE failed)
  if(failed OR IS_SYMLINK "${staged}" OR IS_DIRECTORY "${staged}")
    caesar_install_take_back("${source} is not a regular file: only regular files are installed")
  endif()
  set(${out} "${staged}" PARENT_SCOPE)
endfunction()

# Makes the staged file `staged` the one to put as `name` in `folder`
# (absolute, without DESTDIR) with `mode` (644 or 755), gzipped first if
# `gzip` is true.
function(caesar_stage_job staged folder name mode gzip)
  if(gzip)
    execute_process(COMMAND gzip -9n -- "${staged}" RESULT_VARIABLE failed)
    if(failed)
      caesar_install_take_back("gzip failed on ${staged}")
    endif()
    set(staged "${staged}.gz")
    set(name "${name}.gz")
  endif()
  if(mode STREQUAL "755")
    file(CHMOD "${staged}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                       WORLD_EXECUTE)
  else()
    file(CHMOD "${staged}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  set(target "$ENV{DESTDIR}${folder}/${name}")
  get_filename_component(target "${target}" ABSOLUTE)
  caesar_check_path("${target}")
  set_property(GLOBAL APPEND PROPERTY caesar_jobs "${staged}" "${target}")
endfunction()

# Stages a copy of the regular file `source`, to be put as `name` in
# `folder`.
function(caesar_stage_file source folder name mode gzip)
  caesar_stage_copy("${source}" staged)
  caesar_stage_job("${staged}" "${folder}" "${name}" "${mode}" "${gzip}")
endfunction()

# Stages the text of the variable named `text_variable`, to be put as
# `name` in `folder`.
function(caesar_stage_text text_variable folder name mode gzip)
  caesar_staged_name(staged)
  file(WRITE "${staged}" "${${text_variable}}")
  caesar_stage_job("${staged}" "${folder}" "${name}" "${mode}" "${gzip}")
endfunction()

# Makes each missing folder down to `folder`, and lists it as made.
function(caesar_make_folders folder)
  set(missing "")
  set(at "${folder}")
  while(NOT IS_DIRECTORY "${at}")
    if(EXISTS "${at}" OR IS_SYMLINK "${at}")
      caesar_install_take_back("${at} is there and is not a folder")
    endif()
    list(PREPEND missing "${at}")
    get_filename_component(at "${at}" DIRECTORY)
  endwhile()
  foreach(made IN LISTS missing)
    execute_process(COMMAND mkdir -m 755 -- "${made}" RESULT_VARIABLE failed)
    if(failed)
      caesar_install_take_back("the folder ${made} could not be made")
    endif()
    set_property(GLOBAL APPEND PROPERTY caesar_folders "${made}")
  endforeach()
endfunction()

# Puts the staged file `staged` at `target`, replacing what stands there
# without following it, and lists it.
function(caesar_place staged target)
  get_filename_component(folder "${target}" DIRECTORY)
  caesar_make_folders("${folder}")
  message(STATUS "Installing: ${target}")
  execute_process(COMMAND cp --preserve=mode --remove-destination -T -- "${staged}" "${target}"
                  RESULT_VARIABLE failed)
  if(failed)
    caesar_install_take_back("${target} could not be written")
  endif()
  set_property(GLOBAL APPEND PROPERTY caesar_placed "${target}")
endfunction()

# The folders a previous install at `list` made above the files of this
# one, still folders: this install takes them on, so that its removal takes
# them back as the first would have.
function(caesar_folders_made_before list out)
  set(kept "")
  if(EXISTS "${list}" AND NOT IS_SYMLINK "${list}")
    get_property(jobs GLOBAL PROPERTY caesar_jobs)
    set(targets "")
    while(jobs)
      list(POP_FRONT jobs staged target)
      list(APPEND targets "${target}")
    endwhile()
    file(STRINGS "${list}" earlier REGEX "^folder ")
    foreach(line IN LISTS earlier)
      string(REGEX REPLACE "^folder " "" folder "${line}")
      foreach(target IN LISTS targets ITEMS "${list}")
        string(FIND "${target}" "${folder}/" at)
        if(at EQUAL 0 AND IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
          list(APPEND kept "${folder}")
          break()
        endif()
      endforeach()
    endforeach()
  endif()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# Puts every staged file at its place; then, where `list` (absolute,
# without DESTDIR) is not empty, the list of what was made there and its
# removal script beside it, `uninstall`, made from `remover_template`. Ends
# by removing the private folder.
function(caesar_install_finish list remover_template)
  get_property(staging GLOBAL PROPERTY caesar_staging)
  if(list)
    set(list "$ENV{DESTDIR}${list}")
    get_filename_component(list "${list}" ABSOLUTE)
    get_filename_component(folder "${list}" DIRECTORY)
    set(remover "${folder}/uninstall")
    caesar_check_path("${list}")
    caesar_folders_made_before("${list}" made_before)
    set_property(GLOBAL PROPERTY caesar_folders "${made_before}")
  endif()
  get_property(jobs GLOBAL PROPERTY caesar_jobs)
  set(entries "")
  while(jobs)
    list(POP_FRONT jobs staged target)
    caesar_place("${staged}" "${target}")
    file(SHA256 "${staged}" sum)
    string(APPEND entries "file ${sum} ${target}\n")
  endwhile()
  if(list)
    caesar_make_folders("${folder}")
    # The removal reads the list only where no one but its runner can
    # change it; an install that cannot keep it so is taken back.
    execute_process(COMMAND test -O "${folder}" RESULT_VARIABLE not_own)
    execute_process(COMMAND find "${folder}" -maxdepth 0 -perm /022 OUTPUT_VARIABLE open_to_others)
    if(not_own OR open_to_others OR IS_SYMLINK "${folder}")
      caesar_install_take_back("${folder} is not the installer's alone: the list of what the install made would not be safe there")
    endif()
    get_property(folders GLOBAL PROPERTY caesar_folders)
    set(text "# What the install of caesar made, read by ${remover}, which takes it back.\n")
    foreach(made IN LISTS folders)
      string(APPEND text "folder ${made}\n")
    endforeach()
    string(APPEND text "${entries}")
    caesar_staged_name(staged)
    file(WRITE "${staged}" "${text}")
    file(CHMOD "${staged}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    # The script names its list in single quotes.
    string(REPLACE "'" "'\\''" quoted "${list}")
    file(READ "${remover_template}" script)
    string(REPLACE "@CAESAR_LIST@" "${quoted}" script "${script}")
    caesar_staged_name(staged_script)
    file(WRITE "${staged_script}" "${script}")
    file(CHMOD "${staged_script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                              WORLD_READ WORLD_EXECUTE)
    caesar_place("${staged_script}" "${remover}")
    caesar_place("${staged}" "${list}")
  endif()
  file(REMOVE_RECURSE "${staging}")
endfunction()
