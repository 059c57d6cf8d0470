# Cross build for 32-bit Arm Linux userlands (Debian's armhf: ARMv7,
# hard-float) with Debian's arm-linux-gnueabihf toolchain (package
# g++-arm-linux-gnueabihf), from an amd64 or an arm64 host alike: a 64-bit
# kernel runs such programs for a 32-bit userland.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# With qemu-user (package qemu-user) the built programs run on this machine,
# which is how the cross build's tests reach the tool.
find_program(QEMU_ARM qemu-arm)
if(QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_ARM} -L /usr/arm-linux-gnueabihf)
endif()
