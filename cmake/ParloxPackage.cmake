# The Debian package: cd build && cpack -G DEB gives parlox_<version>_amd64.deb,
# the install rules (cmake/ParloxInstall.cmake) under /usr.
#
# Depends: what dpkg-shlibdeps reads off the programs (the libraries they
# need at start, with their versions), and by hand the packages of the
# libraries the lean link loads on first use (LAZY in src/CMakeLists.txt):
# those a program names only in a section of its own (.parlox_lazy_sonames),
# where no packaging tool looks. The
# build-only packages of scripts/debian-packages.txt stay out. tests/install
# checks Depends against the libraries either program names, both ways.
set(PARLOX_DEB_DEPENDS
  libcurl4 libssl3        # curl, ssl, crypto
  libflac12 libkissfft-float131 libicu72
  libpulse0 libasound2
  libcairo2 libfreetype6 libspng0)
list(JOIN PARLOX_DEB_DEPENDS ", " PARLOX_DEB_DEPENDS_TEXT)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parlox)
set(CPACK_PACKAGE_VENDOR parlox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Voice dictation for Linux desktops")
# In lines of at most 80 columns, as Debian's tools show it.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "parloxd records the microphone on a hotkey, transcribes what you said (a\n"
  "cloud service, a local sidecar server or a local whisper.cpp model), cleans\n"
  "the text up and types it into the focused window. parlox is its command\n"
  "line, setup wizard and MCP server.")
# A name and a mail address, as Debian's Maintainer field takes them; a
# packager of their own sets theirs.
set(PARLOX_DEB_MAINTAINER "parlox developers <parlox@users.noreply.github.com>"
    CACHE STRING "The Debian package's Maintainer field: a name and <address>")
set(CPACK_PACKAGE_CONTACT "${PARLOX_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Only the build folder's own staging: never the machine's DESTDIR.
set(CPACK_SET_DESTDIR OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://github.com/parlox/parlox)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${PARLOX_DEB_DEPENDS_TEXT}")
# Reading the selection on Wayland.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS wl-clipboard)
# gzip: a few seconds for the programs, where xz takes ten times as long.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
# The changelog and the documentation compressed as Debian wants them
# (cmake/ParloxDebianDocs.cmake); the copyright file comes with the install.
set(CPACK_PARLOX_CHANGELOG ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
set(CPACK_PARLOX_GZIP ${PARLOX_GZIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/ParloxDebianDocs.cmake)
include(CPack)
