# Read by ctest: registers one test per table of cases that the driver
# lists (Arguments, Version, ExportText, ...), each run as GoogleTest runs
# it, in one process that reports its rows one by one.  A process a row
# cost more than the rows themselves: the driver's start (under ASan, on
# an emulated host) outweighed the tool's runs by ten to one.  Expects
# `driver`, `args` and `labels` to be set.
# CTest reads this file with no policies set; the build's are meant.
cmake_policy(VERSION 3.25)
# Listed with the run's own arguments: some cases are left out under an
# emulator.
execute_process(COMMAND ${driver} --gtest_list_tests ${args}
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    # A test that fails shows why the driver could not list its cases.
    add_test(test-driver-missing ${driver} --gtest_list_tests ${args})
    return()
endif()

# Each table's rows, counted: "Table/Tool." heads them, "  row" follows.
set(tables)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
    if(line MATCHES "^([^ /]+)/([^ ]+)\\.$")
        set(table "${CMAKE_MATCH_1}")
        set(fixture "${CMAKE_MATCH_2}")
        if(NOT table IN_LIST tables)
            list(APPEND tables "${table}")
            set(rows_${table} 0)
        endif()
        set(fixture_${table} "${fixture}")
    elseif(line MATCHES "^  [^ ]" AND DEFINED table)
        math(EXPR rows_${table} "${rows_${table}} + 1")
    endif()
endforeach()

foreach(table IN LISTS tables)
    set(name "tool.${table}")
    add_test("${name}" ${driver} "--gtest_filter=${table}/${fixture_${table}}.*" ${args})
    # A table is bounded as its rows were, 60 s each: a bound that grows
    # with its work.  Within it the driver kills a row's program after
    # 30 s (its alarm), so one hung row does not use up the rest.
    math(EXPR bound "60 * ${rows_${table}} + 60")
    # The driver exits 77 when rows were skipped and none failed.
    set_tests_properties("${name}" PROPERTIES
        TIMEOUT ${bound}
        LABELS "${labels}"
        SKIP_RETURN_CODE 77)
endforeach()
