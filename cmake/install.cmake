# The install: what goes where, with the words that depend on where put
# right, each file made and placed as cmake/install_file.cmake says. Run at
# install time (install(CODE) in CMakeLists.txt), since only then is the
# prefix known: `cmake --install --prefix DIR` sets it there, and the
# package's install sets /usr.
#
# - The program, stripped of its symbols and the compilers' .comment
#   section where the install strips (the package's, as Debian's own strip
#   step does).
# - The copyright file and the changelog, gzipped as Debian wants
#   documentation over 4 KiB.
# - The manual pages, each naming the README where this install put it:
#   the English page goes to man1, the Italian one to it/man1, and man
#   picks by the reader's locale.
# - The README and docs/, gzipped: they name the installed `caesar` in
#   their examples (development.md, about building from a checkout, keeps
#   the build's), link the gzipped copies beside them, and the README names
#   the copyright file for the licence, which stands beside it.
# - Where CAESAR_LIST is on, the list of what the install made and the
#   script that takes it back, in CAESAR_LISTDIR (the package leaves them
#   out: dpkg takes a package back).
#
# Given: CAESAR_SOURCE_DIR; CAESAR_PROGRAM, the built program;
# CAESAR_BINDIR, CAESAR_DOCDIR, CAESAR_MANDIR and CAESAR_LISTDIR, relative
# to the prefix, as GNUInstallDirs gives them; CAESAR_LIST; CAESAR_STRIP and
# CAESAR_OBJCOPY. gzip -9n keeps the name and time out, so the bytes depend
# on the text alone.

include("${CMAKE_CURRENT_LIST_DIR}/install_file.cmake")

set(caesar_prefix "${CMAKE_INSTALL_PREFIX}")
set(caesar_docdir "${caesar_prefix}/${CAESAR_DOCDIR}")

caesar_install_start()

caesar_stage_copy("${CAESAR_PROGRAM}" program)
if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND "${CAESAR_STRIP}" "${program}" RESULT_VARIABLE strip_failed)
  execute_process(COMMAND "${CAESAR_OBJCOPY}" --remove-section=.comment "${program}"
                  RESULT_VARIABLE objcopy_failed)
  if(strip_failed OR objcopy_failed)
    caesar_install_take_back("the program could not be stripped")
  endif()
endif()
caesar_stage_job("${program}" "${caesar_prefix}/${CAESAR_BINDIR}" caesar 755 FALSE)

caesar_stage_file("${CAESAR_SOURCE_DIR}/packaging/copyright" "${caesar_docdir}" copyright 644 FALSE)
caesar_stage_file("${CAESAR_SOURCE_DIR}/packaging/changelog" "${caesar_docdir}" changelog 644 TRUE)

foreach(page man/caesar.1 man/it/caesar.1)
  caesar_stage_copy("${CAESAR_SOURCE_DIR}/${page}" copy)
  file(READ "${copy}" text)
  string(REPLACE "/usr/share/doc/caesar/README.md.gz" "${caesar_docdir}/README.md.gz" text "${text}")
  get_filename_component(folder "${page}" DIRECTORY)
  string(REPLACE "man" "${caesar_prefix}/${CAESAR_MANDIR}" section "${folder}")
  caesar_stage_text(text "${section}/man1" caesar.1 644 TRUE)
endforeach()

caesar_stage_copy("${CAESAR_SOURCE_DIR}/README.md" copy)
file(READ "${copy}" text)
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
caesar_stage_text(text "${caesar_docdir}" README.md 644 TRUE)

file(GLOB caesar_docs RELATIVE "${CAESAR_SOURCE_DIR}" "${CAESAR_SOURCE_DIR}/docs/*.md")
list(SORT caesar_docs)
foreach(doc ${caesar_docs})
  caesar_stage_copy("${CAESAR_SOURCE_DIR}/${doc}" copy)
  file(READ "${copy}" text)
  string(REGEX REPLACE "\\]\\(([a-z]+)\\.md" "](\\1.md.gz" text "${text}")
  if(NOT doc STREQUAL "docs/development.md")
    string(REPLACE "build/release/caesar" "caesar" text "${text}")
  endif()
  get_filename_component(name "${doc}" NAME)
  caesar_stage_text(text "${caesar_docdir}/docs" "${name}" 644 TRUE)
endforeach()

if(CAESAR_LIST)
  caesar_install_finish("${caesar_prefix}/${CAESAR_LISTDIR}/installed.txt"
                        "${CMAKE_CURRENT_LIST_DIR}/uninstall.sh")
else()
  caesar_install_finish("" "")
endif()
