# Run by cpack on the staged Debian package, before it is packed
# (CPACK_PRE_BUILD_SCRIPTS, cmake/ParloxPackage.cmake): the documentation as
# Debian's policy has it. In usr/share/doc/parlox the changelog (Debian's
# format, packaging/debian/changelog) and every text file larger than 4 kB
# are compressed with gzip -9n (no name or time in the header); the
# copyright file and the pictures stay as they are. An install with
# make install keeps the docs readable as they are, their links intact.
file(GLOB_RECURSE docs_dirs LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/parlox")
list(FILTER docs_dirs INCLUDE REGEX "/share/doc/parlox$")
if(NOT docs_dirs)
  set(docs_dirs "")
  if(IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/parlox")
    set(docs_dirs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/parlox")
  endif()
endif()
list(LENGTH docs_dirs found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "parlox: expected one share/doc/parlox below ${CPACK_TEMPORARY_INSTALL_DIRECTORY}, found: ${docs_dirs}")
endif()
file(COPY_FILE "${CPACK_PARLOX_CHANGELOG}" "${docs_dirs}/changelog")

file(GLOB_RECURSE files "${docs_dirs}/*")
foreach(file ${files})
  get_filename_component(name "${file}" NAME)
  file(SIZE "${file}" size)
  if(name STREQUAL "changelog" OR (size GREATER 4096 AND NOT name STREQUAL "copyright"
                                   AND NOT name MATCHES "\\.(png|jpg|jpeg|gif|svg|gz)$"))
    execute_process(COMMAND "${CPACK_PARLOX_GZIP}" -9 -n -f "${file}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "parlox: gzip ${file} failed: ${rc}")
    endif()
  endif()
endforeach()
