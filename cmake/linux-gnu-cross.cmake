# Cross build with Debian's GNU toolchain for another processor: the
# toolchain files aarch64-linux-gnu.cmake and arm-linux-gnueabihf.cmake set
# CMAKE_SYSTEM_PROCESSOR and the toolchain's triplet, gnu_triplet (package
# g++-<triplet>), and include this file.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_CXX_COMPILER ${gnu_triplet}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${gnu_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# With qemu-user (package qemu-user) the built programs run on this machine,
# which is how the cross build's tests reach the tool.
find_program(QEMU_${CMAKE_SYSTEM_PROCESSOR} qemu-${CMAKE_SYSTEM_PROCESSOR})
if(QEMU_${CMAKE_SYSTEM_PROCESSOR})
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_${CMAKE_SYSTEM_PROCESSOR}} -L /usr/${gnu_triplet})
endif()
