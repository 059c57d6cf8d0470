# AArch64 build against Debian's musl: cross on amd64 with Debian's
# aarch64-linux-gnu compiler (package g++-aarch64-linux-gnu), native on arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
