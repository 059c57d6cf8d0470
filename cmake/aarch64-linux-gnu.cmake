# Cross build for 64-bit Arm Linux with Debian's aarch64-linux-gnu toolchain
# (package g++-aarch64-linux-gnu).  On an arm64 host the same presets are
# native builds, which need no cross compiler and no emulator.
if(CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL "aarch64")
    return()
endif()

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(gnu_triplet aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
