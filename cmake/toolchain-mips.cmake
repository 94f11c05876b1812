# SPDX-License-Identifier: GPL-2.0-only
# Big-endian MIPS32r2: host order differs from the device's, wire order does not, so a conversion that is
# missing or done twice shows here.  cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mips.cmake
set(LBD_MIPS_TRIPLE mips-linux-gnu)
set(LBD_MIPS_PROCESSOR mips)
set(LBD_MIPS_ENDIAN -EB)
set(LBD_MIPS_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mips-common.cmake)
