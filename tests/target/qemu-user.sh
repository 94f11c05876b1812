#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-only
# Runs a target program under qemu-user, for ctest (CMAKE_CROSSCOMPILING_EMULATOR):
#     qemu-user.sh QEMU SYSROOT PROGRAM ARGS...
# The program sees this script as its argv[0], so when it re-executes itself (GoogleTest's "threadsafe"
# death tests execv(argv[0])), the host runs this script again instead of failing on a foreign ELF, and the
# script starts the same program under the same emulator with the new arguments.
set -eu
if [ -n "${LBD_QEMU_PROGRAM:-}" ]; then
  exec "$LBD_QEMU" -L "$LBD_QEMU_SYSROOT" -0 "$0" "$LBD_QEMU_PROGRAM" "$@"
fi
[ $# -ge 3 ] || { echo "usage: $0 QEMU SYSROOT PROGRAM [ARGS...]" >&2; exit 2; }
LBD_QEMU=$1 LBD_QEMU_SYSROOT=$2 LBD_QEMU_PROGRAM=$3
shift 3
export LBD_QEMU LBD_QEMU_SYSROOT LBD_QEMU_PROGRAM
exec "$LBD_QEMU" -L "$LBD_QEMU_SYSROOT" -0 "$0" "$LBD_QEMU_PROGRAM" "$@"
