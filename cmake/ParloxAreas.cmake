# Areas: one static library per folder of src/, with declared dependencies.
#
# parlox_area(<folder> [DEPS area...] [LIBS target...] [SUBDIRS folder...])
#   <folder>'s own .cpp files (and those of each SUBDIRS sub-folder, when it
#   exists) become the static library parlox_<folder> ('/' turned into '_').
#   A main.cpp is a program's entry and stays out. A sub-folder that is an area
#   of its own is declared with its own parlox_area(<folder>/<sub>).
# parlox_link_areas()
#   Once every area is declared: refuses a dependency on something that is not
#   an area and any cycle, then links each area to its dependencies.
#   PARLOX_AREA_TARGETS (global property) lists the area libraries in link
#   order, each before the areas it depends on.
#
# Global properties for the checks in tests/areas: PARLOX_AREAS (folder names),
# PARLOX_AREA_DEPS_<folder> and PARLOX_AREA_DIRS_<folder> (absolute folders).

function(parlox_area name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS;SUBDIRS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  foreach(sub ${A_SUBDIRS})
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${name}/${sub})
  endforeach()
  set(patterns ${dirs})
  list(TRANSFORM patterns APPEND /*.cpp)
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${name}/main.cpp)
  if(NOT sources)
    message(FATAL_ERROR "parlox: area ${name} has no sources in ${CMAKE_CURRENT_SOURCE_DIR}/${name}; "
                        "remove its parlox_area line until it has some")
  endif()
  _parlox_area_target(${name} target)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC
    ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC fmt::fmt Threads::Threads ${A_LIBS})
  if(COMMAND parlox_unity)
    parlox_unity(${target})
  endif()
  set_property(GLOBAL APPEND PROPERTY PARLOX_AREAS ${name})
  set_property(GLOBAL PROPERTY PARLOX_AREA_DEPS_${name} ${A_DEPS})
  set_property(GLOBAL PROPERTY PARLOX_AREA_DIRS_${name} ${dirs})
endfunction()

function(_parlox_area_target name out)
  string(REPLACE "/" "_" target ${name})
  set(${out} parlox_${target} PARENT_SCOPE)
endfunction()

# Depth-first walk; `path` is the chain of areas that led here, so meeting one
# of them again names the whole cycle in order.
function(_parlox_visit_area name path)
  get_property(state GLOBAL PROPERTY _PARLOX_AREA_STATE_${name})
  if(state STREQUAL "done")
    return()
  endif()
  list(APPEND path ${name})
  if(state STREQUAL "open")
    list(FIND path ${name} first)
    list(SUBLIST path ${first} -1 cycle)
    list(JOIN cycle " -> " text)
    message(FATAL_ERROR "parlox: area dependency cycle: ${text}")
  endif()
  set_property(GLOBAL PROPERTY _PARLOX_AREA_STATE_${name} open)
  get_property(areas GLOBAL PROPERTY PARLOX_AREAS)
  get_property(deps GLOBAL PROPERTY PARLOX_AREA_DEPS_${name})
  foreach(dep ${deps})
    if(NOT dep IN_LIST areas)
      message(FATAL_ERROR "parlox: area ${name} depends on '${dep}', which is not an area; "
                          "declare it with parlox_area() or drop it from DEPS")
    endif()
    _parlox_visit_area(${dep} "${path}")
  endforeach()
  set_property(GLOBAL PROPERTY _PARLOX_AREA_STATE_${name} done)
  set_property(GLOBAL APPEND PROPERTY _PARLOX_AREA_ORDER ${name})
endfunction()

function(parlox_link_areas)
  get_property(areas GLOBAL PROPERTY PARLOX_AREAS)
  foreach(name ${areas})
    _parlox_visit_area(${name} "")
  endforeach()
  # The walk finishes an area after its dependencies; a link line wants the
  # reverse.
  get_property(order GLOBAL PROPERTY _PARLOX_AREA_ORDER)
  list(REVERSE order)
  set(targets "")
  foreach(name ${order})
    _parlox_area_target(${name} target)
    list(APPEND targets ${target})
    get_property(deps GLOBAL PROPERTY PARLOX_AREA_DEPS_${name})
    foreach(dep ${deps})
      _parlox_area_target(${dep} dep_target)
      target_link_libraries(${target} PUBLIC ${dep_target})
    endforeach()
  endforeach()
  set_property(GLOBAL PROPERTY PARLOX_AREA_TARGETS ${targets})
endfunction()
