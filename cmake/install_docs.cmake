# Installs the manual pages, the README and docs/ gzipped, as Debian wants
# documentation, with the words that depend on where they are installed
# put right. Run at install time (install(CODE) in CMakeLists.txt), since
# only then is the install's prefix known: `cmake --install --prefix DIR`
# sets it there, and the package's install sets /usr.
#
# - The README and docs/ name the installed `caesar` in their examples,
#   link the gzipped copies beside them, and the README names the
#   copyright file for the licence, which stands beside it.
# - Each manual page names the README where this install put it.
# - docs/ but development.md, which is about building from a checkout,
#   names the installed `caesar` in its examples too.
#
# Given: CAESAR_SOURCE_DIR; CAESAR_DOCDIR and CAESAR_MANDIR, relative to
# the prefix, as GNUInstallDirs gives them; CAESAR_MANIFEST, the list of
# what is installed, written after each file (install_manifest.cmake).
# Each file is made where it is installed, never in the build folder, so
# that an install as root leaves nothing of root's there, and one that
# fails leaves nothing but what its manifest lists.
# gzip -9n keeps the name and time out, so the bytes depend on the text.

# The install script runs under CMake's oldest policies; this one, under
# the project's.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

set(caesar_docdir "${CMAKE_INSTALL_PREFIX}/${CAESAR_DOCDIR}")

# Writes the variable named `text_variable` gzipped as `name` into
# `destination` (under DESTDIR, if set), where it is made in place, and
# lists it in the install manifest, as file(INSTALL) does; a macro, so that
# the manifest it adds to is the install's own, given the variable's name,
# so that a macro's argument does not read the text's own ${...} as
# variables.
macro(caesar_install_gzipped text_variable name destination)
  get_filename_component(caesar_file_name "${name}" NAME)
  set(caesar_target "$ENV{DESTDIR}${destination}/${caesar_file_name}")
  message(STATUS "Installing: ${caesar_target}.gz")
  file(WRITE "${caesar_target}" "${${text_variable}}")
  execute_process(COMMAND gzip -9n -f "${caesar_target}" RESULT_VARIABLE caesar_gzip_failed)
  if(caesar_gzip_failed)
    file(REMOVE "${caesar_target}" "${caesar_target}.gz")
    message(FATAL_ERROR "gzip failed on ${caesar_target}")
  endif()
  file(CHMOD "${caesar_target}.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}/${caesar_file_name}.gz")
  include("${CMAKE_CURRENT_LIST_DIR}/install_manifest.cmake")
endmacro()

foreach(page man/caesar.1 man/it/caesar.1)
  file(READ "${CAESAR_SOURCE_DIR}/${page}" text)
  string(REPLACE "/usr/share/doc/caesar/README.md.gz" "${caesar_docdir}/README.md.gz" text "${text}")
  get_filename_component(folder "${page}" DIRECTORY)
  string(REPLACE "man" "${CMAKE_INSTALL_PREFIX}/${CAESAR_MANDIR}" section "${folder}")
  caesar_install_gzipped(text "${page}" "${section}/man1")
endforeach()

file(READ "${CAESAR_SOURCE_DIR}/README.md" text)
# The build's own commands stay as they are, for the source; the examples
# run the installed program.
set(build_and_start "cmake --workflow --preset default && build/release/caesar")
string(REPLACE "${build_and_start}" "CAESAR_BUILD_AND_START" text "${text}")
string(REPLACE "build/release/caesar" "caesar" text "${text}")
string(REPLACE "CAESAR_BUILD_AND_START" "${build_and_start}" text "${text}")
string(REPLACE "The examples below run from the checkout's root after the first command."
               "This copy was installed with the program: its examples run the installed\n`caesar`, and the commands that build, test and install it are for its\nsource, a checkout of which they run in."
               text "${text}")
string(REPLACE "(`LICENSE`)" "(`copyright`, beside this file)" text "${text}")
string(REGEX REPLACE "\\]\\(docs/([a-z]+)\\.md" "](docs/\\1.md.gz" text "${text}")
caesar_install_gzipped(text "README.md" "${caesar_docdir}")

file(GLOB caesar_docs RELATIVE "${CAESAR_SOURCE_DIR}" "${CAESAR_SOURCE_DIR}/docs/*.md")
list(SORT caesar_docs)
foreach(doc ${caesar_docs})
  file(READ "${CAESAR_SOURCE_DIR}/${doc}" text)
  string(REGEX REPLACE "\\]\\(([a-z]+)\\.md" "](\\1.md.gz" text "${text}")
  if(NOT doc STREQUAL "docs/development.md")
    string(REPLACE "build/release/caesar" "caesar" text "${text}")
  endif()
  caesar_install_gzipped(text "${doc}" "${caesar_docdir}/docs")
endforeach()

cmake_policy(POP)
