# Cross build for the board: Debian 12 mipsel, compiled by clang 16 against
# a sysroot of the board's own libraries (scripts/cross-mipsel.sh makes it),
# whose C++ library and start files (libstdc++-12-dev) clang takes, and
# linked by Debian's mipsel-linux-gnu binutils. GCC 12, the board's own
# compiler, builds some awaits wrongly. The sysroot is VANTLE_MIPSEL_SYSROOT
# from the environment, or build/mipsel-cache/sysroot of this tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_C_COMPILER_TARGET mipsel-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET mipsel-linux-gnu)
# Debian's baseline for mipsel, which its libraries are built for: MIPS32r2,
# code that runs with either FPU register mode, no four-operand multiply-add.
# LLVM's MIPS back end makes tail calls only when asked, and a coroutine's
# hand-over to the next (symmetric transfer) must be one: without, clang
# stops on every await of a task.
set(CMAKE_C_FLAGS_INIT "-mfpxx -mno-madd4 -mllvm -mips-tail-calls=1")
set(CMAKE_CXX_FLAGS_INIT "-mfpxx -mno-madd4 -mllvm -mips-tail-calls=1")
# The flags reach the links too, where that one has nothing to do.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wno-unused-command-line-argument")
endforeach()
foreach(tool AR RANLIB NM READELF OBJCOPY OBJDUMP STRIP LINKER)
  string(TOLOWER ${tool} name)
  if(tool STREQUAL "LINKER")
    set(name ld)
  endif()
  find_program(CMAKE_${tool} mipsel-linux-gnu-${name} REQUIRED)
endforeach()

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
