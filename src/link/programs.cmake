# How parlox and parloxd are linked (the tests link the areas as they are).
#
# parlox_lean_link(<target> [ORDER <file>] [LAZY <library>...] [STATIC <library>...] [STATIC_CXX_RUNTIME])
#   fmt's compiled part is built in (no libfmt.so), unreferenced sections are
#   dropped (--gc-sections).
#   ORDER: the functions the program runs at start (startup_order.py writes
#   them), placed side by side with the static initialisers, so that a start
#   pages in less of the program (lld and mold only).
#   LAZY: these shared libraries are loaded on the first call into them, not
#   at start (x86-64 stubs written by lazy_stubs.py; lazy_library.cpp binds
#   them). Only libraries whose functions alone the program uses qualify: a
#   data symbol or a C++ class of theirs keeps them loaded at start, which
#   tests/link checks for both programs.
#   STATIC: these libraries' archives are linked in where the system has them.
#   STATIC_CXX_RUNTIME: libstdc++ and libgcc linked in; only for a program
#   that loads no C++ library at start (one loaded later keeps its own).
# PARLOX_LEAN_LINK (top CMakeLists.txt, with the section per function) =OFF
# links both programs plainly.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(PARLOX_LINK_DIR ${CMAKE_CURRENT_LIST_DIR})
# The stubs are assembly (a language is enabled per folder, not in a function).
if(PARLOX_LEAN_LINK AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  enable_language(ASM)
endif()

# The stubs for `libs`, written at configure time into `out`.
function(parlox_lazy_stubs out)
  set(pairs "")
  set(inputs "")
  foreach(name ${ARGN})
    find_library(PARLOX_LAZY_LIB_${name} NAMES ${name} NO_CACHE)
    if(NOT PARLOX_LAZY_LIB_${name})
      message(FATAL_ERROR "parlox: no shared library ${name} to load on first use")
    endif()
    set(file ${PARLOX_LAZY_LIB_${name}})
    execute_process(COMMAND readelf -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^[]*\\[([^]]+)\\]")
      message(FATAL_ERROR "parlox: cannot read the SONAME of ${file}")
    endif()
    list(APPEND pairs "${CMAKE_MATCH_1}=${file}")
    list(APPEND inputs ${file})
  endforeach()
  execute_process(COMMAND ${Python3_EXECUTABLE} ${PARLOX_LINK_DIR}/lazy_stubs.py ${out} ${pairs} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "parlox: lazy_stubs.py failed for ${ARGN}")
  endif()
  # A library upgraded in place gets new stubs.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${inputs} ${PARLOX_LINK_DIR}/lazy_stubs.py)
endfunction()

function(parlox_lean_link target)
  cmake_parse_arguments(A "STATIC_CXX_RUNTIME" "ORDER" "LAZY;STATIC" ${ARGN})
  if(NOT PARLOX_LEAN_LINK)
    return()
  endif()
  target_sources(${target} PRIVATE ${PARLOX_LINK_DIR}/fmt_format.cpp)
  target_link_options(${target} PRIVATE LINKER:--gc-sections)
  if(A_ORDER AND PARLOX_LINKER_CHOSEN MATCHES "^(lld|mold)$")
    target_link_options(${target} PRIVATE LINKER:-z,keep-text-section-prefix LINKER:--symbol-ordering-file=${A_ORDER}
                        LINKER:--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${A_ORDER})
  endif()
  set(sanitized OFF)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    set(sanitized ON)
  endif()
  if(A_LAZY AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(stubs ${CMAKE_CURRENT_BINARY_DIR}/generated/lazy_stubs_${target}.S)
    parlox_lazy_stubs(${stubs} ${A_LAZY})
    target_sources(${target} PRIVATE ${stubs} ${PARLOX_LINK_DIR}/lazy_library.cpp)
    target_link_options(${target} PRIVATE LINKER:--as-needed)
  endif()
  set(archives "")
  foreach(name ${A_STATIC})
    find_library(PARLOX_STATIC_LIB_${name} NAMES lib${name}.a NO_CACHE)
    if(PARLOX_STATIC_LIB_${name})
      list(APPEND archives ${PARLOX_STATIC_LIB_${name}})
    endif()
  endforeach()
  # Before the areas, so that their calls resolve to the archives and the
  # shared libraries are left unneeded.
  if(archives)
    target_link_libraries(${target} PRIVATE ${archives})
  endif()
  if(A_STATIC_CXX_RUNTIME AND NOT sanitized)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# The test programs run each case as a process of its own, some four thousand
# per suite, and loading the sound, HTTP, TLS, FLAC, ICU and drawing
# libraries (and the fifty they bring) was half of a case's start: their
# functions, too, load the library on first call. cmake/ParloxTesting.cmake
# links this into every test program once all are declared.
if(PARLOX_LEAN_LINK AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(stubs ${CMAKE_CURRENT_BINARY_DIR}/generated/lazy_stubs_tests.S)
  parlox_lazy_stubs(${stubs} curl pulse asound FLAC icuuc ssl crypto cairo freetype spng)
  add_library(parlox_test_lazy OBJECT ${stubs} ${PARLOX_LINK_DIR}/lazy_library.cpp)
endif()
