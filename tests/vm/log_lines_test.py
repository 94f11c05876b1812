#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The VM's check of the module's log lines (log_lines.py) on the core as it stands and laid out otherwise
(clang-format with another column limit, strings broken across lines): it finds the same log calls in both,
takes a line of each call, and refuses a line with the wrong function, source line or text.

    tests/vm/log_lines_test.py [CLANG_FORMAT]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import log_lines  # noqa: E402

CORE = os.path.join(HERE, "..", "..", "kernel_modules", "lbd_core", "lbd_core.cpp")
OTHER_LAYOUT = "{BasedOnStyle: LLVM, ColumnLimit: 50, BreakBeforeBraces: Allman, BreakStringLiterals: true}"
failed = 0


def check(what, ok):
    global failed
    print("%s: %s" % ("PASS" if ok else "FAIL", what))
    failed += not ok


def run(source, lines):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as f:
        f.write(source)
    r = subprocess.run([sys.executable, os.path.join(HERE, "log_lines.py"), f.name], input="\n".join(lines) + "\n",
                       capture_output=True, text=True)
    os.unlink(f.name)
    return r.returncode, r.stdout


def line_of(call, n=None, func=None, text=None):
    first, _, function, fmt = call
    return "<lbd_core>[error]%s(): %d  -> %s" % (func or function, n or first, text or fmt.replace("%d", "-7"))


def main():
    tool = sys.argv[1] if len(sys.argv) > 1 else "clang-format-14"
    source = open(CORE).read()
    calls = log_lines.log_calls(source)
    # The calls as a plain reading of the source has them: one per line that holds LBD_ERROR(" (not the
    # macro's definition), its format the first literal.
    plain = [(i + 1, re.search(r'LBD_ERROR\("((?:[^"\\]|\\.)*)"', l).group(1).replace("\\'", "'"))
             for i, l in enumerate(source.splitlines()) if 'LBD_ERROR("' in l and "#define" not in l]
    check("every log call found, at its line, with its format", [(c[0], c[3]) for c in calls] == plain)
    layouts = [("as it stands", source, calls)]
    if shutil.which(tool):
        other = subprocess.run([tool, "--style=" + OTHER_LAYOUT, "--assume-filename=lbd_core.cpp"], input=source,
                               capture_output=True, text=True, check=True).stdout
        found = log_lines.log_calls(other)
        check("laid out otherwise: the same calls in the same functions",
              [(c[2], c[3]) for c in found] == [(c[2], c[3]) for c in calls])
        check("laid out otherwise: some call runs over several lines", any(c[1] > c[0] for c in found))
        layouts.append(("laid out otherwise", other, found))
    else:
        print("log_lines: %s is missing (make deps installs clang-format-14): checked on the core as it stands only"
              % tool)
    for name, text, found in layouts:
        good = [line_of(c) for c in found] + [line_of(c, n=c[1]) for c in found]
        code, out = run(text, good)
        check("%s: a line of every call, naming its first or its last line, is tied to it" % name,
              code == 0 and out == "")
        call = next(c for c in found if "%d" in c[3])
        other_fn = next(c[2] for c in found if c[2] != call[2])
        no_call = max(c[1] for c in found) + 1
        for what, line in (("another function", line_of(call, func=other_fn)),
                           ("a line with no call", line_of(call, n=no_call)),
                           ("another text", line_of(call, text=call[3].replace("%d", "x"))),
                           ("not the module's format", "<lbd_core>[error]" + call[2] + "(): -> ?")):
            code, out = run(text, [line])
            check("%s: %s is refused" % (name, what), code == 1 and out.strip() != "")
    print("log_lines: %d failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
