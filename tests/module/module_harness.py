"""Runs snippets against one build of Kestrom_CPU in a child interpreter.

Every variant is a module named Kestrom_CPU in a folder of its own, so each
snippet runs in a fresh process with that folder on PYTHONPATH. The build is
$KESTROM_BUILD_DIR (default: <repository>/build).
"""
import os
import subprocess
import sys
import textwrap

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.abspath(os.environ.get("KESTROM_BUILD_DIR", os.path.join(_ROOT, "build")))
PYTHON = "/usr/bin/python3"

LINES = ["[Kestrom] Initializing.", "[Kestrom] Mode: Cpu only", "[Kestrom] Loading predictor.",
         "[Kestrom] Ready."]

# Imported by every snippet; `tiny_expected` rebuilds the tiny net's FC.
PRELUDE = '''
import gc, os, sys, threading
import numpy as np
import Kestrom_CPU
from Kestrom_CPU import Predictor, koException

def tiny_weights():
    i = np.arange(3 * 112 * 112)
    w = np.stack([((7 * i + 13 * k) % 17 - 8) / 16.0 for k in range(4)]).astype(np.float32)
    b = ((np.arange(4) - 1.5) / 4).astype(np.float32)
    return w, b

def tiny_expected(x):
    w, b = tiny_weights()
    return (np.ascontiguousarray(x, dtype=np.float64).reshape(1, -1) @ w.T.astype(np.float64) + b)

def sample(seed=0):
    return np.random.default_rng(seed).standard_normal((1, 3, 112, 112)).astype(np.float32)

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def rss_growth(action, times, label):
    """Resident memory gained over `times` more calls of action after a first one."""
    action()
    gc.collect()
    start = rss_bytes()
    for _ in range(times):
        action()
    gc.collect()
    growth = rss_bytes() - start
    sys.stderr.write(f"RSS growth over {times} {label}: {growth} bytes\\n")
    return growth

def raises(kind, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except BaseException as err:
        assert type(err) is kind, f"{call}: expected {kind.__name__}, got {type(err).__name__}: {err}"
        return err
    raise AssertionError(f"{call}: expected {kind.__name__}, nothing raised")
'''


def module_dir(variant):
    """Folder holding the Kestrom_CPU of a variant; "reference" is the default build."""
    if variant == "reference":
        return os.path.join(BUILD_DIR, "python")
    return os.path.join(BUILD_DIR, "tests", "module", variant)


# For children that measure resident memory: a fixed threshold keeps glibc
# from raising it after the first large free, so large blocks always go back
# to the system when freed and RSS follows what is really held.
STEADY_MALLOC = {"MALLOC_MMAP_THRESHOLD_": "65536"}


def run(variant, code, python=PYTHON, timeout=300, prelude=True, directory=None, env=None):
    """Runs code (after the prelude) with the variant importable (from
    directory, when given) and env added to the environment; returns the
    finished process with its stdout and stderr as text."""
    directory = directory or module_dir(variant)
    if not os.path.isdir(directory):
        raise FileNotFoundError(f"variant {variant} is not built: {directory} is missing")
    env = dict(os.environ, PYTHONPATH=directory, PYTHONUNBUFFERED="1", **(env or {}))
    source = (PRELUDE if prelude else "") + textwrap.dedent(code)
    return subprocess.run([python, "-c", source], env=env, capture_output=True, text=True, timeout=timeout)


def check(variant, code, **kwargs):
    """Like run, but the snippet must succeed; returns its stdout."""
    done = run(variant, code, **kwargs)
    sys.stderr.write(done.stderr)  # shown by pytest for failures, or with -rA
    assert done.returncode == 0, f"child failed ({done.returncode}):\n{done.stderr}\nstdout:\n{done.stdout}"
    return done.stdout


def pyenv_pythons():
    """The python3 of every interpreter that pyenv manages, as (version, path)."""
    roots = []
    try:
        roots.append(subprocess.run(["pyenv", "root"], capture_output=True, text=True, timeout=30).stdout.strip())
    except (OSError, subprocess.SubprocessError):
        pass
    roots.append(os.path.expanduser("~/.pyenv"))
    found = {}
    for root in filter(None, roots):
        versions = os.path.join(root, "versions")
        if not os.path.isdir(versions):
            continue
        for version in sorted(os.listdir(versions)):
            path = os.path.join(versions, version, "bin", "python3")
            if os.access(path, os.X_OK):
                found.setdefault(version, path)
    return sorted(found.items())
