# The Debian package: cd build && cpack -G DEB gives parlox_<version>_amd64.deb,
# the install rules (cmake/ParloxInstall.cmake) under /usr.
#
# Depends: the run-time packages of the libraries the programs load, at start
# or on first use (src/link/programs.cmake loads some with their first call,
# where no tool that reads the programs' own list would see them). The
# build-only packages of scripts/debian-packages.txt stay out, and so do the
# packages these bring themselves. tests/install checks this list against
# the libraries either program names, both ways.
set(PARLOX_DEB_DEPENDS
  libc6 libgcc-s1 libstdc++6
  # sound
  libasound2 libpulse0
  # HTTPS, WebSocket, uploads
  libcurl4 libssl3 libflac12
  # the speech detector's FFT, text
  libkissfft-float131 libicu72
  # the session bus
  libsdbus-c++1
  # typing, hotkeys, windows and overlays on X11 and Wayland
  libxcb1 libxcb-xtest0 libxcb-xinput0 libxcb-randr0 libxcb-shape0
  libxkbcommon0 libxkbcommon-x11-0 libwayland-client0
  # the overlays' drawing and the tray's icons
  libcairo2 libfreetype6 libspng0)
list(JOIN PARLOX_DEB_DEPENDS ", " PARLOX_DEB_DEPENDS_TEXT)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parlox)
set(CPACK_PACKAGE_VENDOR parlox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Voice dictation for Linux desktops")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "parloxd records the microphone on a hotkey, transcribes what you said (a cloud service, a local sidecar "
  "server or a local whisper.cpp model), cleans the text up and types it into the focused window. parlox is its "
  "command line, setup wizard and MCP server.")
set(CPACK_PACKAGE_CONTACT "parlox developers <https://github.com/parlox/parlox/issues>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Only the build folder's own staging: never the machine's DESTDIR.
set(CPACK_SET_DESTDIR OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://github.com/parlox/parlox)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${PARLOX_DEB_DEPENDS_TEXT}")
# Reading the selection on Wayland.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS wl-clipboard)
# gzip: a few seconds for the programs, where xz takes ten times as long.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)
