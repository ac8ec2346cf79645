"""Construction and a request under address-space limits (RLIMIT_AS): each
either works or raises MemoryError, never ends the process; after a
MemoryError the same process, given its address space back, constructs and
answers again, with the same output as an unlimited process."""
import os
import re
import resource

import pytest

from module_harness import BUILD_DIR, run

# From where construction surely fails (the shared object alone maps ~250 MB,
# the initialisation net's text, message and blobs ~600 MB more) to where it
# surely works; in between the allocation that fails moves from the parser
# to the operators and kernels.
LIMITS_GB = (1.2, 1.4, 1.6, 1.7, 1.8, 1.9, 2.2, 3.0)

CHILD = '''
import resource, sys
import numpy as np

def request():
    import Kestrom_CPU
    return Kestrom_CPU.Predictor().submit(np.zeros((1, 3, 112, 112), np.float32))

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
if {limit} > 0:
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, hard))
try:
    output = request()
    print("outcome: succeeded")
except MemoryError as err:
    print("outcome: MemoryError:", err)
    del err
    # Only the soft limit was lowered: it goes back up to the hard one.
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    output = request()
print("output:", output.shape, output.dtype, output.tobytes().hex())
'''


def sanitized_build():
    cache = os.path.join(BUILD_DIR, "CMakeCache.txt")
    if not os.path.exists(cache):
        return False
    with open(cache) as f:
        return re.search(r"^KESTROM_SANITIZE:BOOL=(ON|TRUE|1)$", f.read(), re.M | re.I) is not None


def attempt(limit):
    """Outcome line and output line of a child under limit (0: none)."""
    done = run("reference", CHILD.format(limit=limit), prelude=False, timeout=180)
    assert done.returncode == 0, (f"limit {limit}: the child ended with {done.returncode}\n"
                                  f"stderr:\n{done.stderr[-3000:]}\nstdout:\n{done.stdout[-2000:]}")
    lines = done.stdout.splitlines()
    outcome = [line for line in lines if line.startswith("outcome: ")]
    output = [line for line in lines if line.startswith("output: ")]
    assert len(outcome) == 1 and len(output) == 1, f"limit {limit}:\n{done.stdout[-2000:]}\n{done.stderr[-2000:]}"
    return outcome[0][len("outcome: "):], output[0]


@pytest.mark.skipif(sanitized_build(), reason="the sanitizers' shadow memory needs far more address space")
def test_address_space_limits_give_success_or_memory_error():
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    limits = [int(gb * 1e9) for gb in LIMITS_GB if hard == resource.RLIM_INFINITY or gb * 1e9 <= hard]
    _, expected = attempt(0)
    table = []
    for limit in limits:
        outcome, output = attempt(limit)
        table.append(f"{limit / 1e9:.1f} GB: {outcome}")
        assert outcome == "succeeded" or outcome.startswith("MemoryError"), table[-1]
        assert output == expected, f"{table[-1]}: another output"
    print("\n".join(table))
    # The limits reach below what a construction needs.
    assert any(t.split(": ", 1)[1].startswith("MemoryError") for t in table), table
