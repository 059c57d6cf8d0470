# Read by ctest: registers one test per case that the driver lists, so each
# case passes, fails or skips on its own.  Expects `driver`, `args` and
# `labels` to be set.
# Listed with the run's own arguments: some cases are left out under an
# emulator.
execute_process(COMMAND ${driver} --gtest_list_tests ${args}
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    # A test that fails shows why the driver could not list its cases.
    add_test(test-driver-missing ${driver} --gtest_list_tests ${args})
    return()
endif()

string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\.$")
        set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)")
        set(name "${suite}.${CMAKE_MATCH_1}")
        add_test("${name}" ${driver} "--gtest_filter=${name}" ${args})
        set_tests_properties("${name}" PROPERTIES
            TIMEOUT 60
            LABELS "${labels}"
            SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    endif()
endforeach()
