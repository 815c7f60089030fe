# parlox_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...] [PROCESSORS n] [COST c] [TIMEOUT s])
# One GoogleTest executable; its cases are registered with CTest one by one.
# Each case that needs a sound server, X server, compositor or bus starts a
# private one, so cases run side by side: RESOURCE_LOCK only where cases
# truly share one peer, PROCESSORS where a case keeps several cores busy
# (ctest -j counts it that many times; a case that mostly waits for its
# peers needs none), COST for cases that take tens of seconds.
include(GoogleTest)

# Test code is neither optimised nor described to the debugger in the
# default build (-O0 -g0; the code under test is at -O1 with line tables, its
# audio path at -O2, see the top CMakeLists.txt): a failed check names its
# file and line itself, and the tests, half of a cold build, compile in
# about half the time. Their line tables were 5 % of each test batch (the
# assembler's part the most) and a third of its object. Debug builds keep -g.
#
# GoogleTest is parsed once for all of them: one precompiled header, built by
# parlox_test_pch and reused by every target of test code (about 0.6 s less
# per file with GCC 12; a header per target would cost as much as it saves).
# GCC refuses a header built with other options (-Winvalid-pch fails the
# build), so every such target takes exactly these options.
option(PARLOX_TEST_PCH "Precompile GoogleTest once for all test code (GCC)" ON)
set(PARLOX_TEST_PCH_ON OFF)
if(PARLOX_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(PARLOX_TEST_PCH_ON ON)
  file(WRITE ${CMAKE_BINARY_DIR}/parlox_test_pch.cpp "// The precompiled GoogleTest's own unit.\n")
  add_library(parlox_test_pch STATIC ${CMAKE_BINARY_DIR}/parlox_test_pch.cpp)
  target_compile_options(parlox_test_pch PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O0;-g0>")
  target_link_libraries(parlox_test_pch PRIVATE GTest::gtest Threads::Threads)
  # Some test code gets it from pkg-config (cpp-httplib); it must be the same everywhere.
  target_compile_definitions(parlox_test_pch PRIVATE _REENTRANT)
  target_precompile_headers(parlox_test_pch PRIVATE <gtest/gtest.h>)
  # What target_precompile_headers(REUSE_FROM) would add; CMake 3.25 cannot
  # reuse a C++-only header in a project that also compiles C.
  set(PARLOX_TEST_PCH_HEADER ${CMAKE_BINARY_DIR}/CMakeFiles/parlox_test_pch.dir/cmake_pch.hxx)
endif()

# Call once the target has all its sources.
function(parlox_test_compile_options target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O0;-g0>")
  parlox_unity(${target} BATCH_SIZE ${PARLOX_UNITY_TEST_BATCH_SIZE})
  if(PARLOX_TEST_PCH_ON)
    # GoogleTest's own definitions, which the header was built with.
    target_link_libraries(${target} PRIVATE GTest::gtest)
    target_compile_definitions(${target} PRIVATE _REENTRANT)
    parlox_use_pch(${target} ${PARLOX_TEST_PCH_HEADER})
  endif()
endfunction()

function(parlox_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;PROCESSORS;COST" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  parlox_test_compile_options(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # A label or lock per pair: gtest_discover_tests flattens a list value into
  # the property list, so "LABELS a;b TIMEOUT 600" reached ctest as LABELS a,
  # b TIMEOUT, 600 COST, and the test ran without a time limit. ctest adds up
  # the values of a list property given twice (tests/registration checks it).
  set(props TIMEOUT ${T_TIMEOUT})
  foreach(label ${T_LABELS})
    list(APPEND props LABELS ${label})
  endforeach()
  # Cases with peers take seconds, mostly waiting: started first, they end
  # beside the many short ones instead of after them (until ctest has timed
  # a run of its own). The longest (COST) and those of several processors
  # first of all: ctest starts one of those only when that many slots are
  # free at once, so behind the rest they would all run at the end, a few at
  # a time.
  if(T_COST)
    list(APPEND props COST ${T_COST})
  elseif(T_PROCESSORS)
    list(APPEND props COST 30)
  elseif(NOT T_LABELS STREQUAL "unit")
    list(APPEND props COST 10)
  endif()
  foreach(lock ${T_RESOURCE_LOCK})
    list(APPEND props RESOURCE_LOCK ${lock})
  endforeach()
  if(T_PROCESSORS)
    list(APPEND props PROCESSORS ${T_PROCESSORS})
  endif()
  # What every case of it must be registered with (cmake/ParloxTestRegistration.cmake).
  set_property(GLOBAL APPEND PROPERTY PARLOX_TEST_TARGETS ${name})
  set_target_properties(${name} PROPERTIES PARLOX_TEST_TIMEOUT ${T_TIMEOUT} PARLOX_TEST_LABELS "${T_LABELS}"
                        PARLOX_TEST_LOCKS "${T_RESOURCE_LOCK}" PARLOX_TEST_PROCESSORS "${T_PROCESSORS}")
  # Listing the cases takes a busy machine more than the default 5 s (the
  # executable paged in, or started under the sanitizers), and ctest then
  # runs nothing at all.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${props})
endfunction()

# Call once every test program is declared (the libraries' own come before
# src/, where the stubs are written): each takes the stubs that load its
# heavy libraries on first call (src/link/programs.cmake), and drops the
# libraries it no longer needs at start.
function(parlox_test_lazy_link)
  if(NOT TARGET parlox_test_lazy)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY PARLOX_TEST_TARGETS)
  foreach(target ${targets})
    # The binder's own tests bring their own stubs.
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "/lazy_library\\.cpp$")
    if(sources)
      continue()
    endif()
    target_link_libraries(${target} PRIVATE parlox_test_lazy)
    target_link_options(${target} PRIVATE LINKER:--as-needed)
  endforeach()
endfunction()
