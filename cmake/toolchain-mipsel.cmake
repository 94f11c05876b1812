# SPDX-License-Identifier: GPL-2.0-only
# Little-endian MIPS32r2, the device's CPU:  cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel.cmake
set(LBD_MIPS_TRIPLE mipsel-linux-gnu)
set(LBD_MIPS_PROCESSOR mipsel)
set(LBD_MIPS_ENDIAN -EL)
set(LBD_MIPS_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mips-common.cmake)
