#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Every planted fault (tests/unit/mutants.py, tests/fuzz/mutants.py) finds exactly one place in the core as
it stands, and in the core laid out otherwise (clang-format with another column limit and brace style): the
faults find their places by tokens, so reformatting the core leaves them working.

    tests/planted_test.py [CLANG_FORMAT]
"""
import importlib.util
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from planted import CORE, ROOT, plant  # noqa: E402

OTHER_LAYOUT = ("{BasedOnStyle: LLVM, ColumnLimit: 60, BreakBeforeBraces: Allman, IndentWidth: 2, "
                "BreakStringLiterals: false, ReflowComments: false}")


def faults():
    out = []
    for path in ("tests/unit/mutants.py", "tests/fuzz/mutants.py"):
        spec = importlib.util.spec_from_file_location(os.path.basename(os.path.dirname(path)), os.path.join(ROOT, path))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        out += [(path, m[-3], m[-2], m[-1]) for m in module.MUTANTS]
    return out


def main():
    tool = sys.argv[1] if len(sys.argv) > 1 else "clang-format-14"
    source = open(CORE).read()
    layouts = [("as it stands", source)]
    if shutil.which(tool):
        other = subprocess.run([tool, "--style=" + OTHER_LAYOUT, "--assume-filename=lbd_core.cpp"], input=source,
                               capture_output=True, text=True, check=True).stdout
        if other == source:
            print("FAIL: %s did not change the core's layout" % tool)
            return 1
        layouts.append(("laid out otherwise", other))
    else:
        print("planted: %s is missing (make deps installs clang-format-14): the faults checked on the core as it "
              "stands only" % tool)
    failed = 0
    all_faults = faults()
    for name, text in layouts:
        for path, what, old, new in all_faults:
            planted = plant(text, old, new)
            if planted is None or planted == text:
                print("FAIL: %s: \"%s\" finds no single place in the core %s" % (path, what, name))
                failed += 1
    print("planted: %d faults, %d layouts, %d failed" % (len(all_faults), len(layouts), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
