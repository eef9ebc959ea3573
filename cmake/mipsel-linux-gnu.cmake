# Cross build for the board: Debian 12 mipsel, compiled by Debian's
# mipsel-linux-gnu toolchain against a sysroot of the board's own libraries
# (scripts/cross-mipsel.sh makes it). The sysroot is VANTLE_MIPSEL_SYSROOT
# from the environment, or build/mipsel-cache/sysroot of this tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(DEFINED ENV{VANTLE_MIPSEL_SYSROOT})
  set(CMAKE_SYSROOT "$ENV{VANTLE_MIPSEL_SYSROOT}")
else()
  get_filename_component(CMAKE_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/mipsel-cache/sysroot"
                         ABSOLUTE)
endif()

# Libraries, headers and CMake packages come from the sysroot; programs
# (protoc, pkg-config) from the host, which runs them.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs and test discovery run under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L "${CMAKE_SYSROOT}")
