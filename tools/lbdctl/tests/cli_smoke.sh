#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The built command as a user runs it: exit codes of the real binary (dynamic or static) on this machine.
#   cli_smoke.sh LBDCTL
set -u
bin=$1
fails=0
check() {  # check WANT DESCRIPTION -- COMMAND...
    local want=$1 what=$2; shift 3
    "$@" >/dev/null 2>&1
    local got=$?
    if [ "$got" -eq "$want" ]; then echo "ok    $what"; else echo "FAIL  $what: exit $got, want $want"; fails=1; fi
}
check 0 "help" -- "$bin" --help
check 0 "help of a subcommand" -- "$bin" watch --help
check 2 "no subcommand" -- "$bin"
check 2 "bad MAC" -- "$bin" mac 02:00:00:00:00
check 2 "slot out of range" -- "$bin" send 5
check 4 "unknown interface" -- "$bin" ports --port 0:lbd-no-such0
check 3 "missing configuration file" -- "$bin" run /nonexistent/lbd.yaml
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    check 7 "without CAP_NET_ADMIN" -- setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all \
        "$bin" enable
fi
if [ "$(id -u)" -eq 0 ] && [ -d /sys/module ] && [ ! -d /sys/module/lbd ]; then
    check 6 "module not loaded" -- "$bin" enable
fi
exit $fails
