# cmake -P tests/presets.cmake: prints the test presets of CMakePresets.json,
# one a line: the name, the package groups of tests/need-packages that its
# tests need, and "arm64-host" where .ci/arm64-host runs it by default.
# The groups that its build needs, and whether the arm64 host runs it, are
# the preset's own settings, kept under "vendor" as CMake allows; those
# that its tests need follow from the options that turn the tests on.  So
# the presets file is the one list of presets.
file(READ ${CMAKE_CURRENT_LIST_DIR}/../CMakePresets.json presets)

# The cache variable VAR of the configure preset NAME, or of the first of
# the presets it inherits from that sets it, in OUT; empty where none does.
function(preset_variable name var out)
    string(JSON count LENGTH "${presets}" configurePresets)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
        string(JSON preset GET "${presets}" configurePresets ${i})
        string(JSON this GET "${preset}" name)
        if(NOT this STREQUAL name)
            continue()
        endif()
        string(JSON value ERROR_VARIABLE unset GET "${preset}" cacheVariables ${var})
        if(NOT unset)
            set(${out} "${value}" PARENT_SCOPE)
            return()
        endif()
        string(JSON parents ERROR_VARIABLE orphan GET "${preset}" inherits)
        if(NOT orphan)
            # One name, or a list of them.
            string(JSON type TYPE "${preset}" inherits)
            if(type STREQUAL "STRING")
                set(parents_list "${parents}")
            else()
                set(parents_list)
                string(JSON n LENGTH "${preset}" inherits)
                math(EXPR n_last "${n} - 1")
                foreach(j RANGE ${n_last})
                    string(JSON parent GET "${preset}" inherits ${j})
                    list(APPEND parents_list "${parent}")
                endforeach()
            endif()
            foreach(parent IN LISTS parents_list)
                preset_variable("${parent}" ${var} value)
                if(NOT value STREQUAL "")
                    set(${out} "${value}" PARENT_SCOPE)
                    return()
                endif()
            endforeach()
        endif()
        break()
    endforeach()
    set(${out} "" PARENT_SCOPE)
endfunction()

# The groups that the tests a preset turns on need, from its own settings,
# so that they are said once: each option, and the groups that it needs.
set(option_groups
    "OSTRELIN_SYSTEM_TESTS|system"
    "OSTRELIN_LAVA_TESTS|lava"
    "OSTRELIN_UPDATE_TESTS|update"
    "OSTRELIN_BUILDROOT_TESTS|buildroot"
    "OSTRELIN_FLEET_TESTS|fleet"
    "OSTRELIN_PACKAGE_TESTS|package deb-armhf"
    "OSTRELIN_SOURCE_CHECKS|lint doc")

string(JSON count LENGTH "${presets}" testPresets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
    string(JSON preset GET "${presets}" testPresets ${i})
    string(JSON hidden ERROR_VARIABLE no_hidden GET "${preset}" hidden)
    if(hidden)
        continue()
    endif()
    string(JSON name GET "${preset}" name)
    string(JSON ours ERROR_VARIABLE missing GET "${preset}" vendor ostrelin-info)
    if(missing)
        message(FATAL_ERROR "test preset ${name} has no vendor.ostrelin-info: ${missing}")
    endif()
    string(JSON groups_count LENGTH "${ours}" packages)
    set(line ${name})
    math(EXPR groups_last "${groups_count} - 1")
    foreach(g RANGE ${groups_last})
        string(JSON group GET "${ours}" packages ${g})
        string(APPEND line " ${group}")
    endforeach()
    string(JSON configure GET "${preset}" configurePreset)
    foreach(row IN LISTS option_groups)
        string(REPLACE "|" ";" row "${row}")
        list(GET row 0 option)
        list(GET row 1 groups)
        preset_variable("${configure}" ${option} value)
        # A preset named in OSTRELIN_WITHOUT_DEVICE has its device checks
        # and its Buildroot build (which boots its image on the device)
        # left out, and needs nothing for them.
        if(option MATCHES "^OSTRELIN_(SYSTEM|LAVA|UPDATE|BUILDROOT)_TESTS$" AND " $ENV{OSTRELIN_WITHOUT_DEVICE} " MATCHES " ${name} ")
            set(value OFF)
        endif()
        if(value)
            string(APPEND line " ${groups}")
        endif()
    endforeach()
    string(JSON arm64 ERROR_VARIABLE no_arm64 GET "${ours}" arm64-host)
    if(arm64)
        string(APPEND line " arm64-host")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${line}")
endforeach()
