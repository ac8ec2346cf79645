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
    """Absolute tolerance for sums of k products of O(1) float32 values
    computed in different orders: each of the k additions may round by eps
    times the partial sum, which is O(sqrt(k)) for random data; both sides
    round, hence the factor 2."""
    return 2 * EPS32 * k * np.sqrt(k)


def random(shape, seed, scale=1.0):
    return np.asarray(np.random.default_rng(seed).standard_normal(shape) * scale, dtype=np.float32)
