# cmake -DMODULE=<ParloxAreas.cmake> -DWORK=<folder> -P area_graph_test.cmake
# Configures tiny projects that declare areas through the module and checks
# what the configure step says. No compiler is involved: the projects enable
# no language and nothing is ever built.

foreach(var MODULE WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "area_graph_test: -D${var}=... is required")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})

set(failures "")

# probe(<case> <ok|fail> <expected text> <area declarations...>)
# Each declaration is "name[:dep,dep...]"; every area gets one stub source.
function(probe case outcome expected)
  set(dir ${WORK}/${case})
  string(CONCAT body "cmake_minimum_required(VERSION 3.25)\nproject(${case} NONE)\n"
           "set(CMAKE_CXX_ARCHIVE_CREATE :)\nset(CMAKE_CXX_ARCHIVE_FINISH :)\nset(CMAKE_CXX_CREATE_STATIC_LIBRARY :)\n"
           "add_library(fmt::fmt INTERFACE IMPORTED)\nadd_library(Threads::Threads INTERFACE IMPORTED)\n"
           "include(${MODULE})\n")
  foreach(decl ${ARGN})
    string(REPLACE ":" ";" parts ${decl})
    list(GET parts 0 name)
    list(LENGTH parts n)
    set(deps "")
    if(n GREATER 1)
      list(GET parts 1 deps)
      string(REPLACE "," " " deps "DEPS ${deps}")
    endif()
    file(WRITE ${dir}/${name}/stub.cpp "")
    string(APPEND body "parlox_area(${name} ${deps} SUBDIRS not-there-yet)\n")
  endforeach()
  string(APPEND body
    "parlox_link_areas()\n"
    "get_property(targets GLOBAL PROPERTY PARLOX_AREA_TARGETS)\n"
    "set_target_properties(\${targets} PROPERTIES LINKER_LANGUAGE CXX)\n"
    "list(JOIN targets \" \" order)\n"
    "message(STATUS \"link order: \${order}\")\n")
  file(WRITE ${dir}/CMakeLists.txt "${body}")

  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${dir} -B ${dir}/build
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out
    TIMEOUT 60)
  # CMake wraps and indents long messages.
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
  set(problem "")
  if(outcome STREQUAL "ok" AND NOT rc EQUAL 0)
    set(problem "configure failed (${rc})")
  elseif(outcome STREQUAL "fail" AND rc EQUAL 0)
    set(problem "configure succeeded")
  endif()
  string(FIND "${flat}" "${expected}" at)
  if(at EQUAL -1)
    string(APPEND problem " output lacks '${expected}'")
  endif()
  if(problem)
    set(failures "${failures}\n${case}: ${problem}\n--- output ---\n${out}" PARENT_SCOPE)
  endif()
endfunction()

probe(planted_cycle fail "parlox: area dependency cycle: a -> b -> c -> a"
  a:b b:c c:a)
probe(self_cycle fail "parlox: area dependency cycle: a -> a"
  a:a)
# The cycle sits below the first area; the path to it is not part of it.
probe(cycle_below fail "parlox: area dependency cycle: b -> c -> b"
  a:b b:c c:b)
probe(unknown_dep fail "parlox: area b depends on 'nowhere', which is not an area"
  a:b b:nowhere)
# Declared bottom-up and as a diamond: each library still comes before the
# ones it needs.
probe(no_cycle ok "link order: parlox_a parlox_b parlox_c"
  c b:c a:b,c)

if(failures)
  message(FATAL_ERROR "area graph checks failed:${failures}")
endif()
message(STATUS "area graph checks passed")
