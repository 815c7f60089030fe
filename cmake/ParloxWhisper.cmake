# PARLOX_WHISPER: whether the local whisper back end gets whisper.cpp.
#   AUTO (default)  a whisper.cpp built by scripts/build-whisper (under
#                   <build>/whisper-cache) or installed on the system, when found
#   ON              the same, but a missing whisper.cpp fails the configure
#   OFF             built without it: the back end answers that it is missing
# Sets PARLOX_WHISPER_FOUND. Only whisper.cpp's CMake package is used: its
# pkg-config file lists the static libraries in the wrong order and misses
# ggml-cpu.
set(PARLOX_WHISPER AUTO CACHE STRING "Build the local whisper back end with whisper.cpp: AUTO, ON or OFF")
set_property(CACHE PARLOX_WHISPER PROPERTY STRINGS AUTO ON OFF)
string(TOUPPER "${PARLOX_WHISPER}" _parlox_whisper)
if(NOT _parlox_whisper MATCHES "^(AUTO|ON|OFF)$")
  message(FATAL_ERROR "PARLOX_WHISPER must be AUTO, ON or OFF, not '${PARLOX_WHISPER}'")
endif()

set(PARLOX_WHISPER_FOUND FALSE)
if(NOT _parlox_whisper STREQUAL "OFF")
  # Only finished builds carry the stamp.
  file(GLOB _parlox_whisper_stamps ${CMAKE_BINARY_DIR}/whisper-cache/*/parlox-stamp)
  set(_parlox_whisper_prefixes "")
  foreach(stamp ${_parlox_whisper_stamps})
    get_filename_component(prefix ${stamp} DIRECTORY)
    list(APPEND _parlox_whisper_prefixes ${prefix})
  endforeach()
  # whisper's package looks up ggml's by itself: both come from the same prefix.
  list(PREPEND CMAKE_PREFIX_PATH ${_parlox_whisper_prefixes})
  # ggml's targets name C compile features.
  enable_language(C)
  find_package(whisper CONFIG QUIET)
  if(whisper_FOUND AND TARGET whisper)
    set(PARLOX_WHISPER_FOUND TRUE)
    message(STATUS "parlox: local whisper with whisper.cpp ${WHISPER_VERSION} from ${whisper_DIR}")
  elseif(_parlox_whisper STREQUAL "ON")
    message(FATAL_ERROR "PARLOX_WHISPER is ON but no whisper.cpp was found: run scripts/build-whisper "
                        "(or configure with -DPARLOX_WHISPER=OFF)")
  else()
    message(STATUS "parlox: local whisper without whisper.cpp (run scripts/build-whisper to add it)")
  endif()
endif()

# The adapter compiles only with whisper.cpp; without it the back end's
# engine says so.
function(parlox_whisper_link target adapter)
  if(PARLOX_WHISPER_FOUND)
    # An object of its own: a program that calls nothing of it (parlox) then
    # leaves whisper.cpp out, with the tables its start-up code builds.
    set_source_files_properties(${adapter} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    target_link_libraries(${target} PRIVATE whisper)
    target_compile_definitions(${target} PRIVATE PARLOX_WHISPER_CPP=1)
  else()
    set_source_files_properties(${adapter} PROPERTIES HEADER_FILE_ONLY ON)
  endif()
endfunction()
