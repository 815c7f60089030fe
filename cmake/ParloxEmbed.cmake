# parlox_embed_bytes(<target> HEADER <include> NAMESPACE <ns> FUNCTION <name> INPUTS <file>...)
#   Compiles the files into <target> as byte arrays: FUNCTION(i), declared in
#   HEADER, returns the bytes of the i-th input (cmake/EmbedBytes.cmake).
function(parlox_embed_bytes target)
  cmake_parse_arguments(E "" "HEADER;NAMESPACE;FUNCTION" "INPUTS" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/${E_FUNCTION}_data.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DHEADER=${E_HEADER} -DNAMESPACE=${E_NAMESPACE}
            -DFUNCTION=${E_FUNCTION} "-DINPUTS=${E_INPUTS}"
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedBytes.cmake
    DEPENDS ${E_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/EmbedBytes.cmake
    COMMENT "Embedding ${E_FUNCTION}" VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
