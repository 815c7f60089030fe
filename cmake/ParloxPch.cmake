# Precompiled headers shared by many targets (GCC only). One header is built
# once and every target that takes it names it with -include, as
# target_precompile_headers(REUSE_FROM) would; CMake 3.25 cannot reuse a
# C++-only header in a project that also compiles C. GCC refuses a header
# built with other definitions (-Winvalid-pch fails the build), so each
# header is built with exactly the definitions of the targets that take it.
#
# The production code's header (PARLOX_PCH): the standard library and fmt,
# which nearly every unit of src/ parses, in about 1.3 s of the 8-20 s of a
# batch. -DPARLOX_PCH=OFF compiles without it, for a check that each file
# includes what it uses.
option(PARLOX_PCH "Precompile the standard library and fmt once for the code of src/ (GCC)" ON)

# parlox_unity_batch_files(<target> <out>): the batches CMake writes at
# generation for <target>'s unity build (Unity/unity_<n>_cxx.cxx), as many
# as it could write (one per C++ file at most); none without a unity build.
function(parlox_unity_batch_files target out)
  set(batches "")
  get_target_property(unity ${target} UNITY_BUILD)
  if(unity)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    get_target_property(bin ${target} BINARY_DIR)
    list(LENGTH sources count)
    foreach(n RANGE ${count})
      list(APPEND batches ${bin}/CMakeFiles/${target}.dir/Unity/unity_${n}_cxx.cxx)
    endforeach()
  endif()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# parlox_use_pch(<target> <header>): <target>'s C++ files, its unity batches
# included, are compiled with <header>, which is built before them.
function(parlox_use_pch target header)
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch;-include;${header}>")
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  # The batches need the header as much as the files they include.
  parlox_unity_batch_files(${target} batches)
  set_source_files_properties(${sources} ${batches} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS ${header}.gch)
endfunction()

set(PARLOX_PCH_ON OFF)
if(PARLOX_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(PARLOX_PCH_ON ON)
  # Two builds of it: GCC 12 takes a header built at -O1 into an -O2 unit
  # and crashes there, so the hot code's units (PARLOX_HOT_O2) take their own.
  foreach(variant parlox_pch parlox_pch_o2)
    file(WRITE ${CMAKE_BINARY_DIR}/${variant}.cpp "// The precompiled standard library's own unit.\n")
    add_library(${variant} STATIC ${CMAKE_BINARY_DIR}/${variant}.cpp)
    # fmt's definitions (FMT_SHARED), and _REENTRANT, which some of the
    # libraries' pkg-config flags give and every target that takes the
    # header then gets too: with glibc it changes no line of any unit's
    # preprocessed text, only the name's own definition, which the header
    # must match.
    target_link_libraries(${variant} PRIVATE fmt::fmt)
    target_compile_definitions(${variant} PRIVATE _REENTRANT)
    target_precompile_headers(${variant} PRIVATE
      <algorithm> <array> <atomic> <cerrno> <charconv> <chrono> <cmath> <cstddef>
      <cstdint> <cstring> <exception> <expected> <filesystem> <functional> <limits>
      <map> <memory> <mutex> <optional> <span> <string> <string_view> <system_error>
      <thread> <utility> <variant> <vector> <fmt/format.h>)
  endforeach()
  target_compile_options(parlox_pch_o2 PRIVATE ${PARLOX_HOT_O2})
  set(PARLOX_PCH_HEADER ${CMAKE_BINARY_DIR}/CMakeFiles/parlox_pch.dir/cmake_pch.hxx)
  set(PARLOX_PCH_HEADER_O2 ${CMAKE_BINARY_DIR}/CMakeFiles/parlox_pch_o2.dir/cmake_pch.hxx)
endif()

# parlox_production_pch(<target>...): the production header for these
# targets' C++ units, the one built at -O2 for a target or file at -O2. Set
# on each unit (a unity batch, a file compiled alone), as a file's own
# optimisation level can differ from its target's.
function(parlox_production_pch)
  if(NOT PARLOX_PCH_ON)
    return()
  endif()
  foreach(target ${ARGN})
    target_compile_definitions(${target} PRIVATE _REENTRANT)
    get_target_property(options ${target} COMPILE_OPTIONS)
    set(header ${PARLOX_PCH_HEADER})
    if(options AND "${PARLOX_HOT_O2}" IN_LIST options)
      set(header ${PARLOX_PCH_HEADER_O2})
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    get_target_property(unity ${target} UNITY_BUILD)
    set(units "")
    foreach(src ${sources})
      get_property(own SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY COMPILE_OPTIONS)
      get_property(alone SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION)
      if(unity AND NOT alone AND NOT own)
        continue()
      endif()
      set(unit_header ${header})
      if(own AND "${PARLOX_HOT_O2}" IN_LIST own)
        set(unit_header ${PARLOX_PCH_HEADER_O2})
      endif()
      set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -Winvalid-pch -include ${unit_header})
      set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${unit_header}.gch)
    endforeach()
    parlox_unity_batch_files(${target} batches)
    foreach(batch ${batches})
      set_property(SOURCE ${batch} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -Winvalid-pch -include ${header})
      set_property(SOURCE ${batch} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${header}.gch)
    endforeach()
  endforeach()
endfunction()
