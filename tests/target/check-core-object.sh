#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Compiles the module core as the target's 4.4 MIPS kernel build compiles it, little- and big-endian, and
# checks that the object is one a module loader takes:
#   - it compiles cleanly (warnings are errors) with the kernel's module flags;
#   - soft-float ABI, like the kernel;
#   - only R_MIPS_32, R_MIPS_HI16 and R_MIPS_LO16 relocations (no GOT/CALL16/GPREL, and no R_MIPS_26:
#     with -mlong-calls every call goes through a register);
#   - no section that needs a runtime the kernel does not have (.init_array, .ctors, .eh_frame, TLS, ...);
#   - no undefined symbol other than the functions lbd_kernel.h declares (parsed from the header, so the
#     check follows it) and memcpy/memset/memcmp/strncmp;
#   - no stack frame above the 32-bit kernel's frame warning (1024 bytes) and none of dynamic size: the
#     hooks run on the interrupt stack of an 8 KiB kernel stack.
# One line per check; exit status 1 on any violation.
#
# usage: check-core-object.sh [-o OUTDIR] [SOURCE]
#   SOURCE defaults to kernel_modules/lbd_core/lbd_core.cpp; OUTDIR (default build/target) keeps the objects.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
core_dir=$root/kernel_modules/lbd_core
out=$root/build/target
while getopts o: opt; do
  case $opt in
    o) out=$OPTARG ;;
    *) echo "usage: $0 [-o OUTDIR] [SOURCE]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
src=${1:-$core_dir/lbd_core.cpp}
mkdir -p "$out"

# The flags of the 4.4 MIPS module build, minus the kernel's include paths (the core includes only its own
# headers), plus what C++ needs to stay freestanding.
# shellcheck disable=SC2054  # the commas belong to the flags (-Wa,...)
KERNEL_FLAGS=(-march=mips32r2 -mabi=32 -mno-abicalls -fno-pic -fno-PIE -G 0 -mlong-calls
  -msoft-float -Wa,-msoft-float -Wa,-mips32r2 -Wa,--trap -Wa,-mno-fix-loongson3-llsc
  -mno-check-zero-division -pipe -ffreestanding -nostdinc -fno-strict-aliasing -fno-common
  -fno-delete-null-pointer-checks -O2 -fno-stack-protector -fomit-frame-pointer -fno-strict-overflow
  -fno-stack-check -fconserve-stack -fno-asynchronous-unwind-tables -D__KERNEL__ -DMODULE)
CXX_FLAGS=(-std=gnu++17 -nostdinc++ -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
WARN_FLAGS=(-Wall -Wextra -Werror -Wshadow -Wpointer-arith -Wcast-qual -Wmissing-declarations)

# Library calls both platforms provide.
LIBC_ALLOWED="memcpy memset memcmp strncmp"
# The only relocation types accepted.
RELOC_ALLOWED="R_MIPS_32 R_MIPS_HI16 R_MIPS_LO16"
# Sections a module loader would ignore or refuse while the code relies on them (constructors,
# destructors, unwinding tables, thread-local storage, small data, a GOT).
# CONFIG_FRAME_WARN's default on 32-bit kernels.
FRAME_MAX=1024
SECTIONS_FORBIDDEN='^\.(init_array|fini_array|preinit_array|ctors|dtors|eh_frame|eh_frame_hdr|gcc_except_table|tdata|tbss|got|sdata|sbss|lit4|lit8|MIPS\.stubs)(\.|$)'

failures=0
pass() { printf '%-8s %-22s ok    %s\n' "$1" "$2" "$3"; }
fail() { printf '%-8s %-22s FAIL  %s\n' "$1" "$2" "$3"; failures=$((failures + 1)); }
words() { tr ' ' '\n' | sed '/^$/d' | sort -u; }

# The functions lbd_kernel.h declares for the module build (preprocessed as the target sees it, so
# hosted-only declarations drop out): the identifier before the first '(' of each declaration that is not
# a typedef.
header_functions() {
  "$1" -E -P -x c++ -nostdinc -D__KERNEL__ -DMODULE "$core_dir/lbd_kernel.h" |
    tr '\n' ' ' | sed 's/[;{}]/\n/g' | grep -v '^[[:space:]]*typedef' |
    sed -n 's/^[^(]*[^A-Za-z0-9_(]\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*(.*/\1/p' | sort -u
}

check_target() {
  local name=$1 prefix=$2 endian=$3
  local cxx=$prefix-g++ obj=$out/lbd_core.$name.o log=$out/lbd_core.$name.log

  if ! command -v "$cxx" >/dev/null; then
    fail "$name" compile "$cxx not installed"
    return
  fi
  if "$cxx" "${KERNEL_FLAGS[@]}" "$endian" "${CXX_FLAGS[@]}" "${WARN_FLAGS[@]}" -I"$core_dir" \
      -fstack-usage -c "$src" -o "$obj" >"$log" 2>&1; then
    pass "$name" compile "$(basename "$src") $endian -O2 -mlong-calls -msoft-float, no warnings"
  else
    fail "$name" compile "see below"
    sed 's/^/    /' "$log"
    return
  fi

  local fp
  fp=$("$prefix-readelf" -A "$obj" | sed -n 's/^FP ABI:[[:space:]]*//p')
  if [ "$fp" = "Soft float" ]; then pass "$name" float-abi "$fp"; else fail "$name" float-abi "FP ABI '$fp'"; fi

  local relocs bad
  relocs=$("$prefix-readelf" -rW "$obj" | awk '$3 ~ /^R_MIPS_/ {print $3}' | sort | uniq -c |
    awk '{printf "%s(%s) ", $2, $1}')
  bad=$("$prefix-readelf" -rW "$obj" | awk '$3 ~ /^R_/ {print $3}' | sort -u |
    grep -vxF -f <(echo "$RELOC_ALLOWED" | words) || true)
  if [ -z "$bad" ]; then
    pass "$name" relocations "${relocs% }"
  else
    fail "$name" relocations "not taken by a module loader: $(echo "$bad" | tr '\n' ' ')"
    "$prefix-readelf" -rW "$obj" | grep -F -f <(echo "$bad") | head -20 | sed 's/^/    /'
  fi
  local got
  got=$("$prefix-readelf" -rW "$obj" | awk '$3 ~ /GOT|CALL16|CALL_HI|CALL_LO|GPREL/ {print $3}' | sort -u |
    tr '\n' ' ')
  if [ -z "$got" ]; then pass "$name" no-got "no GOT, CALL16 or GP-relative relocation"
  else fail "$name" no-got "$got"; fi

  local sections
  sections=$("$prefix-readelf" -SW "$obj" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p' |
    sed 's/^\.rela\{0,1\}\././' | grep -E "$SECTIONS_FORBIDDEN" | sort -u | tr '\n' ' ' || true)
  if [ -z "$sections" ]; then pass "$name" sections "no constructors, destructors, unwind tables, TLS or small data"
  else fail "$name" sections "needs a runtime: $sections"; fi

  # One line per function in the .su file: "file:line:col:name<TAB>bytes<TAB>static|dynamic|bounded".
  local su=${obj%.o}.su largest dynamic
  if [ ! -s "$su" ]; then
    fail "$name" stack "no stack usage written"
  else
    largest=$(sort -t"$(printf '\t')" -k2,2n "$su" | tail -1)
    dynamic=$(awk -F'\t' '$3 != "static" {print $1}' "$su" | sed 's/.*://' | tr '\n' ' ')
    local bytes=${largest#*$'\t'}; bytes=${bytes%%$'\t'*}
    local fn=${largest%%$'\t'*}; fn=${fn##*:}
    if [ -n "$dynamic" ]; then
      fail "$name" stack "frames of dynamic size: $dynamic"
    elif [ "$bytes" -gt "$FRAME_MAX" ]; then
      fail "$name" stack "$fn uses $bytes bytes (more than $FRAME_MAX)"
    else
      pass "$name" stack "largest frame $bytes bytes ($fn), none dynamic"
    fi
  fi

  local undefined allowed extra
  undefined=$("$prefix-nm" -u "$obj" | awk '{print $NF}' | sort -u)
  allowed=$( (header_functions "$cxx"; echo "$LIBC_ALLOWED" | words) | sort -u)
  extra=$(comm -23 <(echo "$undefined" | sed '/^$/d') <(echo "$allowed") | tr '\n' ' ')
  if [ -z "$extra" ]; then
    pass "$name" undefined "$(echo "$undefined" | sed '/^$/d' | wc -l) symbols, all from lbd_kernel.h ($(echo "$allowed" | wc -l) names) or $LIBC_ALLOWED"
  else
    fail "$name" undefined "not provided by the kernel services or the allowed library calls: $extra"
  fi
}

check_target mipsel mipsel-linux-gnu -EL
check_target mips mips-linux-gnu -EB

if [ "$failures" -ne 0 ]; then
  echo "core object: $failures check(s) failed"
  exit 1
fi
echo "core object: all checks passed (mipsel, mips)"
