# Debian arm64: 64-bit ARM, as on a Raspberry Pi with the 64-bit system.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VELTRANE_TRIPLET aarch64-linux-gnu)
set(VELTRANE_QEMU qemu-aarch64)
set(VELTRANE_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
