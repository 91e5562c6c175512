# Cross build for the board: ARMv7, hard-float, Debian's armhf
# (packages g++-arm-linux-gnueabihf, qemu-user, googletest).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# or simply tools/build-armhf. CTest runs every test program through qemu-arm, so
# `ctest --test-dir build-armhf -L unit` runs the unit tests as ARM code on this machine.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(LIGHTNODE_ARMHF_TRIPLET arm-linux-gnueabihf)
set(LIGHTNODE_ARMHF_SYSROOT /usr/${LIGHTNODE_ARMHF_TRIPLET})

# googletest, built from source for the target, is a C and C++ project.
set(CMAKE_C_COMPILER ${LIGHTNODE_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LIGHTNODE_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${LIGHTNODE_ARMHF_TRIPLET})
# GCC notes on every std::vector<double> that the ARM argument passing changed in GCC 7.1;
# nothing here is linked against code built by an older compiler.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Headers and libraries come from the cross sysroot only, build tools from the host.
set(CMAKE_FIND_ROOT_PATH ${LIGHTNODE_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L lets qemu-arm find the ARM dynamic loader and libraries of the cross sysroot. The C library
# must be the one of that loader, not libc6:armhf's (dpkg's armhf architecture, which
# libsystemd-dev:armhf brings, puts its own first in the loader's search), so the sysroot's
# libraries come first; libsystemd comes from /usr/lib/arm-linux-gnueabihf.
find_program(LIGHTNODE_QEMU_ARM qemu-arm)
if(NOT LIGHTNODE_QEMU_ARM)
  set(LIGHTNODE_QEMU_ARM qemu-arm)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${LIGHTNODE_QEMU_ARM} -L ${LIGHTNODE_ARMHF_SYSROOT}
    -E LD_LIBRARY_PATH=${LIGHTNODE_ARMHF_SYSROOT}/lib)

# The Debian architecture of the package that cmake/packaging.cmake builds.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
