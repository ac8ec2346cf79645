"""Runs one operator of the runtime on NumPy inputs, for the operator tests."""
import numpy as np

from kestrom_binding import kestrom_testing, net_def, operator_def

EPS32 = float(np.finfo(np.float32).eps)


def plain_net(name, ops, **kwargs):
    """A net whose operators run as given: the net optimiser, which would
    replace runs of them by fused operators, is off."""
    return net_def(name, ops, kestrom_optimize=0, **kwargs)


def run(op_type, inputs, outputs=("y",), ws=None, **args):
    """Feeds inputs (arrays, or a dict name -> array; a list is named x0, x1,
    ...), runs op_type once and returns its outputs as arrays."""
    if not isinstance(inputs, dict):
        inputs = {f"x{i}": a for i, a in enumerate(inputs)}
    ws = ws if ws is not None else kestrom_testing.Workspace()
    for name, array in inputs.items():
        ws.feed_blob(name, array)
    op = operator_def(op_type, list(inputs), list(outputs), **args)
    assert ws.run_net_once(plain_net("one_" + op_type, [op]).SerializeToString())
    return [ws.fetch_blob(name) for name in outputs]


def sum_tolerance(k):
    """Absolute tolerance for sums of k products of unit-scale random float32
    values, computed in different orders (blocked kernels, other libraries):
    each addition rounds by up to eps times its partial sum, of order
    sqrt(k); on random data these roundings add up like a random walk, to
    about eps * k. Four times that covers both sides and the tails, and
    stays far below the O(1) change of a wrong weight, pad or bias."""
    return 4 * EPS32 * k


def random(shape, seed, scale=1.0):
    return np.asarray(np.random.default_rng(seed).standard_normal(shape) * scale, dtype=np.float32)
