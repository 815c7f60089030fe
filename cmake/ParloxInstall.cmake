# Installing parlox like any other program:
#   cmake --install build --prefix <p>      (make install PREFIX=<p>)
#     <p>/bin/parlox, <p>/bin/parloxd
#     <p>/share/parlox/contrib/      the udev rule, the GNOME Shell extension
#     <p>/share/man/man1/            parlox.1.gz, parloxd.1.gz (man/)
#     <p>/share/doc/parlox/          README.md and docs/, their links intact, and
#                                    the copyright file (packaging/debian/)
#   make uninstall                          (cmake/ParloxUninstall.cmake)
#     removes what the last install wrote, and the folders it made
#   cd build && cpack -G DEB                (cmake/ParloxPackage.cmake)
# The setup wizard finds the shipped files of an installed parlox in
# <bin>/../share/parlox/contrib (src/cli/tui/screens/machine.cpp).
include(GNUInstallDirs)

# What an uninstall reads: the files of the last install (a cpack run
# installs into its own staging folder and leaves this record alone) and
# which folders that install made, so that an uninstall from /usr/local
# keeps /usr/local/bin but leaves a private prefix as empty as it found it.
# PARLOX_INSTALL_RECORD in the environment puts it elsewhere (the install
# tests do, so that they never replace the record of a real install).
set(PARLOX_INSTALL_RECORD ${CMAKE_BINARY_DIR}/parlox-install-record.txt)
install(CODE "set(PARLOX_INSTALL_RECORD \"${PARLOX_INSTALL_RECORD}\")")
install(CODE [[
  if(NOT "$ENV{PARLOX_INSTALL_RECORD}" STREQUAL "")
    set(PARLOX_INSTALL_RECORD "$ENV{PARLOX_INSTALL_RECORD}")
  endif()
]])
install(CODE [[
  set(parlox_install_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(parlox_made_dirs "")
  foreach(dir "" bin share share/doc share/parlox share/doc/parlox share/man share/man/man1)
    if(NOT IS_DIRECTORY "${parlox_install_root}/${dir}")
      list(APPEND parlox_made_dirs "${parlox_install_root}/${dir}")
    endif()
  endforeach()
]])

install(TARGETS parloxd parlox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Everything under contrib/, the extension's folder as it is.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/contrib/ DESTINATION ${CMAKE_INSTALL_DATADIR}/parlox/contrib)
install(FILES ${PARLOX_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

install(CODE [[
  # A cpack run installs below its _CPack_Packages folder: not an install to undo.
  if(NOT CMAKE_INSTALL_PREFIX MATCHES "/_CPack_Packages/" AND NOT "$ENV{DESTDIR}" MATCHES "/_CPack_Packages/")
    set(parlox_record "")
    foreach(file ${CMAKE_INSTALL_MANIFEST_FILES})
      string(APPEND parlox_record "file\t${file}\n")
    endforeach()
    foreach(dir ${parlox_made_dirs})
      string(APPEND parlox_record "dir\t${dir}\n")
    endforeach()
    string(APPEND parlox_record "root\t${parlox_install_root}\n")
    file(WRITE "${PARLOX_INSTALL_RECORD}" "${parlox_record}")
  endif()
]])

