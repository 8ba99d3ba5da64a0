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
#
# - docs/ but development.md, which is about building from a checkout,
#   names the installed `caesar` in its examples too.
#
# Given: CAESAR_SOURCE_DIR; CAESAR_DOCDIR and CAESAR_MANDIR, relative to
# the prefix, as GNUInstallDirs gives them; CAESAR_MANIFEST, the list of
# what is installed, written after each file (install_manifest.cmake).
# The files are made in a scratch folder of their own, removed at the end,
# so that an install as root leaves nothing of root's in the build folder.
# gzip -9n keeps the name and time out, so the bytes depend on the text.

# The install script runs under CMake's oldest policies; this one, under
# the project's.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

set(caesar_docdir "${CMAKE_INSTALL_PREFIX}/${CAESAR_DOCDIR}")

# Writes the variable named `text_variable` gzipped as `name` into
# `destination` (under DESTDIR, if set) and lists it in the install
# manifest, as file(INSTALL) does; a macro, so that the manifest it adds
# to is the install's own, given the variable's name, so that a macro's
# argument does not read the text's own ${...} as variables.
macro(caesar_install_gzipped text_variable name destination)
  file(WRITE "${caesar_stage}/${name}" "${${text_variable}}")
  execute_process(COMMAND gzip -9n -f "${caesar_stage}/${name}" RESULT_VARIABLE caesar_gzip_failed)
  if(caesar_gzip_failed)
    file(REMOVE_RECURSE "${caesar_stage}")
    message(FATAL_ERROR "gzip failed on ${name}")
  endif()
  file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${caesar_stage}/${name}.gz")
  include("${CMAKE_CURRENT_LIST_DIR}/install_manifest.cmake")
endmacro()

# The scratch folder, under TMPDIR (else /tmp), named by mktemp.
set(caesar_temp "$ENV{TMPDIR}")
if(caesar_temp STREQUAL "")
  set(caesar_temp "/tmp")
endif()
execute_process(COMMAND mktemp -d "${caesar_temp}/caesar_install_XXXXXX" OUTPUT_VARIABLE caesar_stage
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE caesar_mktemp_failed)
if(caesar_mktemp_failed)
  message(FATAL_ERROR "mktemp -d could not make a scratch folder under ${caesar_temp}")
endif()
file(MAKE_DIRECTORY "${caesar_stage}/docs" "${caesar_stage}/man/it")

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

file(REMOVE_RECURSE "${caesar_stage}")

cmake_policy(POP)
