# Debian armhf: 32-bit ARM with hardware floating point, as on a Raspberry Pi with the
# 32-bit system.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VELTRANE_TRIPLET arm-linux-gnueabihf)
set(VELTRANE_QEMU qemu-arm)
set(VELTRANE_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
