# After every folder: each case of a parlox_add_test executable is checked to
# be registered with ctest as it was declared (its time limit, labels, locks
# and processors), and every test of the build to have a time limit. A test
# registered without one hangs the whole suite when it hangs.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(parlox_check_test_registration)
  get_property(targets GLOBAL PROPERTY PARLOX_TEST_TARGETS)
  set(manifest "")
  foreach(target ${targets})
    set(row "$<TARGET_FILE:${target}>")
    foreach(field TIMEOUT LABELS LOCKS PROCESSORS)
      get_target_property(value ${target} PARLOX_TEST_${field})
      if(NOT value)
        set(value "")
      endif()
      string(APPEND row "\t${value}")
    endforeach()
    string(APPEND manifest "${row}\n")
  endforeach()
  set(declared ${CMAKE_BINARY_DIR}/tests/registration/declared.tsv)
  file(GENERATE OUTPUT ${declared} CONTENT "${manifest}")

  set(dir ${CMAKE_SOURCE_DIR}/tests/registration)
  add_test(NAME test_registration
    COMMAND Python3::Interpreter -B ${dir}/check_registration.py ${CMAKE_CTEST_COMMAND} ${CMAKE_BINARY_DIR} ${declared})
  add_test(NAME test_registration_check
    COMMAND Python3::Interpreter -B -m unittest -v check_registration_test
    WORKING_DIRECTORY ${dir})
  set_tests_properties(test_registration test_registration_check PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

parlox_check_test_registration()
