# Build against Debian's musl (package musl-dev, and musl-dev:arm64 for an
# AArch64 build on another host) instead of glibc, for the processor that
# CMAKE_SYSTEM_PROCESSOR names, by default this host's (the toolchain files
# aarch64-linux-musl.cmake and arm-linux-musleabihf.cmake name theirs, the
# latter with the GNU and musl triplets, which its processor's name does
# not give).  Another C library makes this a
# cross build even on the same processor: the tests' driver, which links
# the host's GoogleTest, is then built apart with the host's own compiler.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT CMAKE_SYSTEM_PROCESSOR)
    set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_HOST_SYSTEM_PROCESSOR})
endif()
if(NOT musl_triplet)
    set(gnu_triplet ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
    set(musl_triplet ${CMAKE_SYSTEM_PROCESSOR}-linux-musl)
endif()

# Debian's specs file swaps glibc's headers, start files and libraries for
# musl's, so it belongs on every compile and link, as the compiler's own
# option.  It takes away the C++ library's headers too, which the tool does
# without: it uses only the C library, through the C headers.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
    set(compiler g++)
else()
    set(compiler ${gnu_triplet}-g++)
endif()
set(CMAKE_CXX_COMPILER ${compiler} -specs=/usr/lib/${musl_triplet}/musl-gcc.specs)

# The specs file also replaces the link options that gcc passes on Debian,
# so those come back, on the link alone: the build ID for debuggers and
# crash reports among them, and on AArch64 the fix for Cortex-A53 erratum
# 843419, which devices with that core need.  (--as-needed, another, is set
# for every build in CMakeLists.txt.)  A toolchain's link flags start the
# cache's CMAKE_EXE_LINKER_FLAGS, to which CMake adds LDFLAGS from the
# environment, where the presets put -static.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--build-id,--hash-style=gnu,--eh-frame-hdr")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--fix-cortex-a53-843419")
endif()

# With qemu-user (package qemu-user) the built programs of another
# processor run on this machine, which is how the tests reach the tool.
if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
    find_program(QEMU_${CMAKE_SYSTEM_PROCESSOR} qemu-${CMAKE_SYSTEM_PROCESSOR})
    if(QEMU_${CMAKE_SYSTEM_PROCESSOR})
        set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_${CMAKE_SYSTEM_PROCESSOR}})
    endif()
endif()
