# SPDX-License-Identifier: GPL-2.0-only
"""What the planted-fault scripts (tests/unit/mutants.py, tests/fuzz/mutants.py) share: the core's source,
a fault's place in it found by its tokens (plant), and the hosted kernel's library rebuilt around a copy of
the core with a fault in it (hosted_with)."""
import os
import re
import shutil
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORE = os.path.join(ROOT, "kernel_modules", "lbd_core", "lbd_core.cpp")
# The core's member of liblbd_hosted.a (the object library lbd_core).
CORE_MEMBER = "lbd_core.cpp.o"


def hosted_with(core_object, hosted_archive, dest):
    """Writes to `dest` a copy of the hosted kernel's archive whose core is `core_object`; returns `dest`."""
    shutil.copyfile(hosted_archive, dest)
    subprocess.run(["ar", "d", dest, CORE_MEMBER], check=True, capture_output=True)
    subprocess.run(["ar", "rcs", dest, core_object], check=True, capture_output=True)
    return dest


# A token of C++ as far as finding a planted fault's place needs: a string or character literal, a name or
# number, or one other character.
_TOKEN = re.compile(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'|\w+|\S')


def _pattern(text):
    toks = _TOKEN.findall(text)
    out = []
    for i, t in enumerate(toks):
        if i:
            # Two words need white space between them; anything else may have some or none.
            out.append(r"\s+" if re.match(r"\w", t) and re.match(r"\w", toks[i - 1][-1]) else r"\s*")
        out.append(re.escape(t))
    return "".join(out)


def plant(source, old, new):
    """`source` with the one place that reads `old` replaced by `new`, or None unless there is exactly one.

    The place is found by its tokens, whatever white space and line breaks stand between them, so the faults
    still find their places after the core is reformatted."""
    found = list(re.finditer(_pattern(old), source))
    if len(found) != 1:
        return None
    return source[:found[0].start()] + new + source[found[0].end():]
