# The Debian package. In a release build directory, `cpack -G DEB` makes
# caesar_<version>_<arch>.deb with /usr/bin/caesar, the English and Italian
# manual pages, the README with docs/ beside it, the changelog and the
# copyright file (the install rules in CMakeLists.txt); dpkg-shlibdeps
# works out its dependencies from the binary (the C library alone). The
# package is reproducible: see source_date.cmake.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME caesar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The caesar developers")
set(CPACK_PACKAGE_CONTACT "The caesar developers <caesar@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console filter that enciphers text with the Caesar shift")
set(CPACK_PACKAGE_DESCRIPTION
    "caesar asks, in Italian, for an integer and a text ended by a full stop,
and writes the text with every ASCII letter moved that many places forward
in its own case. Every other byte passes through unchanged. It streams any
amount of text in constant memory, about as fast as cat.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_CAESAR_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/source_date.cmake)
include(CPack)
