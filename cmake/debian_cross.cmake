# Cross-compiles with Debian's cross toolchain for VELTRANE_TRIPLET against the target's own
# libraries, installed beside the machine's (dpkg --add-architecture, then the -dev packages
# with :<arch>). The tests run through qemu-user with the target's multiarch C library
# (-L /): the cross toolchain's own sysroot carries an older loader that hangs at the first
# thread.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VELTRANE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELTRANE_TRIPLET}-g++)
# Libraries and package files are looked up in /usr/lib/<triplet>, the target's own.
set(CMAKE_LIBRARY_ARCHITECTURE ${VELTRANE_TRIPLET})
set(PKG_CONFIG_EXECUTABLE ${VELTRANE_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for the target")
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELTRANE_QEMU} -L / CACHE STRING "Runs the target's executables here")
