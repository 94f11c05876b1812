# SPDX-License-Identifier: GPL-2.0-only
"""What the planted-fault scripts (tests/unit/mutants.py, tests/fuzz/mutants.py) share: the core's source,
and the hosted kernel's library rebuilt around a copy of the core with a fault in it."""
import os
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
