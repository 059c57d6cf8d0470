# Compiles and links TARGET with the flags that dpkg-buildflags gives for
# the architecture being built, with every hardening feature on, so that the
# package is built as Debian builds its own (optimisation, _FORTIFY_SOURCE,
# stack protector, RELRO, BIND_NOW).  The DEB_*FLAGS_* variables that
# dpkg-buildflags honours still work from the environment.
function(ostrelin_use_dpkg_buildflags target)
    find_program(DPKG_BUILDFLAGS_EXE dpkg-buildflags REQUIRED)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
        set(arch arm64)
    elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
        set(arch amd64)
    else()
        message(FATAL_ERROR "No Debian architecture for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
        # Run from the source tree, whose path the prefix map then hides,
        # so the binary does not depend on where the tree was checked out.
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${arch}
                DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${DPKG_BUILDFLAGS_EXE} --get ${kind}
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
        endif()
        separate_arguments(flags UNIX_COMMAND "${flags}")
        set(${kind} ${flags})
    endforeach()
    message(STATUS "dpkg-buildflags for ${arch}: ${CPPFLAGS} ${CXXFLAGS} ${LDFLAGS}")
    target_compile_options(${target} PRIVATE ${CPPFLAGS} ${CXXFLAGS})
    target_link_options(${target} PRIVATE ${LDFLAGS})
endfunction()
