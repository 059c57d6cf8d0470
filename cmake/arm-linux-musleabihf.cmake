# 32-bit Arm (armhf) build against Debian's musl (package musl-dev:armhf),
# cross with Debian's arm-linux-gnueabihf compiler (package
# g++-arm-linux-gnueabihf) from an amd64 or an arm64 host.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(gnu_triplet arm-linux-gnueabihf)
set(musl_triplet arm-linux-musleabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
