# cmake -DPROGRAM=<file> -DREFUSED=<name;name...> -P program_links_test.cmake
# Fails when the program's dynamic section needs a shared library whose name
# starts with one of REFUSED: the drawing libraries are parloxd's alone.
execute_process(COMMAND readelf -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "program_links_test: readelf -d ${PROGRAM} failed (${rc}); build the program first")
endif()
foreach(name ${REFUSED})
  if(dynamic MATCHES "NEEDED[^\n]*\\[(${name}[^]]*)\\]")
    message(FATAL_ERROR "${PROGRAM} needs ${CMAKE_MATCH_1}; it must not link the overlays' drawing libraries")
  endif()
endforeach()
