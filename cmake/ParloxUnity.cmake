# Unity builds: each target's .cpp files compiled in batches, so the headers
# they share (the standard library, fmt, GoogleTest, Asio) are parsed once a
# batch instead of once a file: about half the CPU of a clean build.
# -DPARLOX_UNITY=OFF compiles file by file again, for an error reported
# against one file alone or a check that a file includes what it uses.
#
# Batched files share one translation unit: helpers in anonymous namespaces
# need names of their own across the target (no two `digit_value`s), and a
# `using namespace` at file scope reaches the files after it.
#
# Files that include Beast or CLI11 (tests/support/fake_ws_server.cpp,
# src/net/websocket_*.cpp, src/cli/grammar.cpp ...) are compiled alone: each
# costs tens of seconds by itself, and no unit may pass 30 s on one core.
option(PARLOX_UNITY "Compile each target's files in batches (unity build)" ON)
# Batches of 16 took 14 % less CPU than batches of 8 for the test files and
# about 12 % less for the rest (the sizes below included); 12 lies between.
set(PARLOX_UNITY_BATCH_SIZE 16 CACHE STRING "Files per unity batch")
set(PARLOX_UNITY_TEST_BATCH_SIZE 16 CACHE STRING "Files per unity batch of a test target")
# Targets whose batches of that size would pass 30 s or 1.5 GB on one core:
# PARLOX_UNITY_BATCH_SIZE_<target>. The terminal UI's tests in batches of 11
# took 28 s and 1.5-1.6 GB each, the agent tests' first of 13 took 32 s. The
# terminal UI's events and effects tests are its two heaviest files: 7 (five
# batches) keeps them apart, 8 put both in one batch of 30 s and 1.7 GB.
set(PARLOX_UNITY_BATCH_SIZE_test_tui 7)
set(PARLOX_UNITY_BATCH_SIZE_test_agent 9)
# The daemon's and the terminal interface's heaviest batches of 16 took 31 s
# at -O2; at 12, 22 s, for 4 % more CPU in those two targets.
set(PARLOX_UNITY_BATCH_SIZE_parlox_daemon 12)
set(PARLOX_UNITY_BATCH_SIZE_parlox_cli_tui 12)

# Files compiled alone though light (regular expressions over paths from
# the top of the tree): the window area's X11 tracker and its reply
# helper, which call libxcb. A batch is one archive member, so batched with
# the rest of the area they would bring libxcb into parlox, which starts
# without it (tests/link).
set(PARLOX_UNITY_ALONE
    "^src/window/(x11|xcb_reply)\\.cpp$")

set(PARLOX_UNITY_HEAVY_INCLUDE
    "^[ \t]*#[ \t]*include[ \t]*[<\"](boost/beast|CLI/|net/websocket_(tls|stream_ops|stream_link)\\.hpp)")

# parlox_unity(<target> [BATCH_SIZE <n>]): call once the target has all its
# sources.
function(parlox_unity target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BATCH_SIZE" "")
  if(NOT PARLOX_UNITY)
    return()
  endif()
  if(DEFINED PARLOX_UNITY_BATCH_SIZE_${target})
    set(arg_BATCH_SIZE ${PARLOX_UNITY_BATCH_SIZE_${target}})
  elseif(NOT arg_BATCH_SIZE)
    set(arg_BATCH_SIZE ${PARLOX_UNITY_BATCH_SIZE})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${arg_BATCH_SIZE})
  set(batched "")
  # GCC holds back this warning in the main file only; a batched file is an
  # included one, so each coroutine over a file-local type would raise it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(alone "")
  foreach(src ${sources})
    if(NOT src MATCHES "\\.cpp$")
      # Generated C (the Wayland protocol code) and assembly stay as they are.
      list(APPEND alone ${src})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    set(by_itself OFF)
    foreach(pattern ${PARLOX_UNITY_ALONE})
      if(relative MATCHES "${pattern}")
        set(by_itself ON)
      endif()
    endforeach()
    if(by_itself)
      list(APPEND alone ${src})
    elseif(EXISTS ${path})
      file(STRINGS ${path} heavy REGEX "${PARLOX_UNITY_HEAVY_INCLUDE}")
      if(heavy)
        list(APPEND alone ${src})
      else()
        list(APPEND batched ${src})
      endif()
    else()
      list(APPEND batched ${src})
    endif()
  endforeach()
  if(alone)
    set_source_files_properties(${alone} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  # A target of more files than a batch holds gets batches of even size, in
  # the files' order: CMake's own batching fills each batch to the size and
  # leaves the rest to the last one (16, 16, 16 and 7 files), so the full
  # batches are the heaviest units. Named 0, 1, ... as CMake's own are.
  list(LENGTH batched count)
  if(count GREATER arg_BATCH_SIZE)
    math(EXPR batches "(${count} + ${arg_BATCH_SIZE} - 1) / ${arg_BATCH_SIZE}")
    set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
    set(index 0)
    foreach(src ${batched})
      math(EXPR group "${index} * ${batches} / ${count}")
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
      math(EXPR index "${index} + 1")
    endforeach()
  endif()
endfunction()
