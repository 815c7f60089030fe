# The Wayland peers of the tests: the stand-in compositor (libwayland-server,
# part of parlox_test_support) and the Wayland test client (its own program).
enable_language(C)
pkg_check_modules(PARLOX_WAYLAND_PEERS REQUIRED IMPORTED_TARGET wayland-server wayland-client xkbcommon)
pkg_get_variable(PARLOX_WAYLAND_SCANNER wayland-scanner wayland_scanner)
pkg_get_variable(PARLOX_WAYLAND_PROTOCOLS wayland-protocols pkgdatadir)
set(PARLOX_PEERS_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/wayland_peers)

# Generates <name>-<side>-protocol.h and <name>-protocol.c from one description.
function(parlox_wayland_protocol xml name side)
  set(header ${PARLOX_PEERS_GENERATED}/${name}-${side}-protocol.h)
  set(code ${PARLOX_PEERS_GENERATED}/${name}-protocol.c)
  add_custom_command(
    OUTPUT ${header} ${code}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PARLOX_PEERS_GENERATED}
    COMMAND ${PARLOX_WAYLAND_SCANNER} ${side}-header ${xml} ${header}
    COMMAND ${PARLOX_WAYLAND_SCANNER} private-code ${xml} ${code}
    DEPENDS ${xml}
    VERBATIM)
endfunction()

parlox_wayland_protocol(${CMAKE_SOURCE_DIR}/libs/xkb-type/protocols/virtual-keyboard-unstable-v1.xml
                        virtual-keyboard-unstable-v1 server)
parlox_wayland_protocol(${CMAKE_SOURCE_DIR}/src/overlay/protocols/wlr-layer-shell-unstable-v1.xml
                        wlr-layer-shell-unstable-v1 server)
target_sources(parlox_test_support PRIVATE
  ${PARLOX_PEERS_GENERATED}/virtual-keyboard-unstable-v1-server-protocol.h
  ${PARLOX_PEERS_GENERATED}/virtual-keyboard-unstable-v1-protocol.c
  ${PARLOX_PEERS_GENERATED}/wlr-layer-shell-unstable-v1-server-protocol.h)
target_include_directories(parlox_test_support PRIVATE ${PARLOX_PEERS_GENERATED})
target_link_libraries(parlox_test_support PRIVATE PkgConfig::PARLOX_WAYLAND_PEERS)

parlox_wayland_protocol(${PARLOX_WAYLAND_PROTOCOLS}/stable/xdg-shell/xdg-shell.xml xdg-shell client)
add_executable(wayland_test_client
  ${CMAKE_CURRENT_SOURCE_DIR}/support/wayland_test_client.c
  ${PARLOX_PEERS_GENERATED}/xdg-shell-client-protocol.h
  ${PARLOX_PEERS_GENERATED}/xdg-shell-protocol.c)
target_include_directories(wayland_test_client PRIVATE ${PARLOX_PEERS_GENERATED})
target_link_libraries(wayland_test_client PRIVATE PkgConfig::PARLOX_WAYLAND_PEERS)
add_dependencies(parlox_test_support wayland_test_client)
