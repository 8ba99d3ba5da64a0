# Makes OUT, the gzipped copy of the document IN that the install places:
#   cmake -D IN=README.md -D OUT=installed/README.md.gz -P installed_doc.cmake
# The README and docs/ name the installed `caesar` in their examples
# (development.md, about building from a checkout, keeps the build's) and
# link the gzipped copies beside them; the README names the copyright
# file, installed beside it, for the licence. gzip -9n keeps the name and
# the time out, so the bytes depend on the text alone.
file(READ "${IN}" text)
cmake_path(GET IN FILENAME name)
cmake_path(GET IN PARENT_PATH dir)
cmake_path(GET dir FILENAME dir)
if(name STREQUAL "README.md")
  set(build_and_start "cmake --workflow --preset default && build/release/caesar")
  string(REPLACE "${build_and_start}" "@start@" text "${text}")
  string(REPLACE "build/release/caesar" "caesar" text "${text}")
  string(REPLACE "@start@" "${build_and_start}" text "${text}")
  string(REPLACE "The examples below run from the checkout's root after the first command."
                 "This copy was installed with the program: its examples run the installed\n`caesar`, and the commands that build, test and install it are for its\nsource, a checkout of which they run in."
                 text "${text}")
  string(REPLACE "(`LICENSE`)" "(`copyright`, beside this file)" text "${text}")
  string(REGEX REPLACE "\\]\\(docs/([a-z]+)\\.md" "](docs/\\1.md.gz" text "${text}")
elseif(dir STREQUAL "docs")
  string(REGEX REPLACE "\\]\\(([a-z]+)\\.md" "](\\1.md.gz" text "${text}")
  if(NOT name STREQUAL "development.md")
    string(REPLACE "build/release/caesar" "caesar" text "${text}")
  endif()
endif()
string(REGEX REPLACE "\\.gz$" "" plain "${OUT}")
file(WRITE "${plain}" "${text}")
execute_process(COMMAND gzip -9nf -- "${plain}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed on ${plain}")
endif()
