# SPDX-License-Identifier: GPL-2.0-only
# Shared part of the MIPS32r2 cross toolchains (toolchain-mipsel.cmake, toolchain-mips.cmake): Debian's
# cross compilers, statically linked programs, run through qemu-user, so ctest runs every test binary on
# the emulated target. The includer sets LBD_MIPS_TRIPLE, LBD_MIPS_PROCESSOR, LBD_MIPS_ENDIAN (-EL or -EB)
# and LBD_MIPS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${LBD_MIPS_PROCESSOR})

set(CMAKE_C_COMPILER ${LBD_MIPS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LBD_MIPS_TRIPLE}-g++)
set(CMAKE_AR ${LBD_MIPS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${LBD_MIPS_TRIPLE}-ranlib CACHE FILEPATH "")

set(CMAKE_C_FLAGS_INIT "-march=mips32r2 ${LBD_MIPS_ENDIAN}")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2 ${LBD_MIPS_ENDIAN}")
# Static: the binaries run under qemu-user without the target's shared libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# MIPS32 has no 64-bit atomic instructions: std::atomic of 8 bytes calls into libatomic.
set(CMAKE_C_STANDARD_LIBRARIES "-latomic" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic" CACHE STRING "")

set(LBD_MIPS_SYSROOT /usr/${LBD_MIPS_TRIPLE})
# LBD_MIPS_EXTRA_ROOT: a directory of the target's -dev packages unpacked (libraries and headers under usr/).
set(CMAKE_FIND_ROOT_PATH ${LBD_MIPS_SYSROOT} ${LBD_MIPS_EXTRA_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Through a wrapper so that a test that re-executes itself (GoogleTest's threadsafe death tests) runs under
# the emulator again. -L only matters for a dynamically linked program; it keeps one working if a test is.
get_filename_component(LBD_QEMU_USER ${CMAKE_CURRENT_LIST_DIR}/../tests/target/qemu-user.sh ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${LBD_QEMU_USER};${LBD_MIPS_QEMU};${LBD_MIPS_SYSROOT})
