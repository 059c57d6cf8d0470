# Cross build for 32-bit Arm Linux userlands (Debian's armhf: ARMv7,
# hard-float) with Debian's arm-linux-gnueabihf toolchain (package
# g++-arm-linux-gnueabihf), from an amd64 or an arm64 host alike: a 64-bit
# kernel runs such programs for a 32-bit userland.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(gnu_triplet arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
