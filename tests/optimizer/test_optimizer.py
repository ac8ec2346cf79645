"""The net optimiser: fused nets against the same nets run operator by operator.

Every net here is created twice in one workspace, once as it is and once with
the net argument kestrom_optimize = 0, which leaves it to the plain
operators; both read the same input and weight blobs.

Tolerances, relative to the largest magnitude of the unoptimised blob:
- REFERENCE_TOLERANCE (1e-5) for blob "324" of the reference network: the fused
  net folds 38 batch norms into convolution weights and runs other kernels
  and layouts, so it differs by rounding only (measured 2e-6); a fault of
  fusion (a batch norm applied twice or not at all, a lost residual sum or a
  wrong epsilon) moves it by 1e-4 or far more.
- SMALL_TOLERANCE (1e-5) for the small nets: sums of at most 72 products
  and one folded batch norm, rounding below 1e-6.
"""
import os
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "binding"))
from kestrom_binding import caffe2_pb2, kestrom_testing, net_def, operator_def  # noqa: E402

BUILD = Path(os.environ.get("KESTROM_BUILD_DIR", ROOT / "build"))
REFERENCE_TOLERANCE = 1e-5
SMALL_TOLERANCE = 1e-5


def relative_error(ours, reference):
    reference = np.asarray(reference, dtype=np.float64)
    return float(np.max(np.abs(np.asarray(ours, dtype=np.float64) - reference)) / np.max(np.abs(reference)))


def unoptimised(net):
    plain = caffe2_pb2.NetDef()
    plain.CopyFrom(net)
    plain.name = net.name + "_plain"
    arg = plain.arg.add()
    arg.name = "kestrom_optimize"
    arg.i = 0
    return plain


def create_pair(ws, net):
    """Names of the optimised and the unoptimised net of net in ws."""
    return ws.create_net(net.SerializeToString()), ws.create_net(unoptimised(net).SerializeToString())


def run_fetch(ws, name, blobs):
    assert ws.run_net(name)
    return {b: np.array(ws.fetch_blob(b), copy=True) for b in blobs}


# --------------------------------------------------------------- small nets

rng = np.random.default_rng(7)


def feed_params(ws, c_in=8, c=16):
    """Weights for conv "w" (c_in -> c, 3x3), "w1" (c_in -> c, 1x1), "w2" (c -> c, 3x3), batch norms
    "s", "b", "m", "v" (c) and "s0", "b0", "m0", "v0" (c_in), slope "a" (c),
    and input "x" (1, c_in, 10, 12)."""
    ws.feed_blob("x", rng.standard_normal((1, c_in, 10, 12)).astype(np.float32))
    ws.feed_blob("w", (rng.standard_normal((c, c_in, 3, 3)) / 8).astype(np.float32))
    ws.feed_blob("w1", (rng.standard_normal((c, c_in, 1, 1)) / 3).astype(np.float32))
    ws.feed_blob("w2", (rng.standard_normal((c, c, 3, 3)) / 12).astype(np.float32))
    ws.feed_blob("s", rng.uniform(0.5, 1.5, c).astype(np.float32))
    ws.feed_blob("b", rng.uniform(-0.3, 0.3, c).astype(np.float32))
    ws.feed_blob("m", rng.uniform(-0.3, 0.3, c).astype(np.float32))
    ws.feed_blob("v", rng.uniform(0.5, 1.5, c).astype(np.float32))
    ws.feed_blob("a", rng.uniform(0.1, 0.4, c).astype(np.float32))
    for name, low, high in (("s0", 0.5, 1.5), ("b0", -0.3, 0.3), ("m0", -0.3, 0.3), ("v0", 0.5, 1.5)):
        ws.feed_blob(name, rng.uniform(low, high, c_in).astype(np.float32))


def conv(x, w, y, **args):
    return operator_def("Conv", [x, w], [y], kernel=3, pad=1, order="NCHW", **args)


def bn(x, y, params=""):
    return operator_def("SpatialBN", [x] + [p + params for p in "sbmv"], [y], is_test=1, epsilon=1e-5,
                        order="NCHW")


# A unit like the reference network's: leading batch norm, conv + bn + prelu,
# conv + bn, identity residual sum; then a ReLU.
UNIT = [bn("x", "t0", "0"), conv("t0", "w", "c1"), bn("c1", "n1"), operator_def("PRelu", ["n1", "a"], ["p1"]),
        conv("p1", "w2", "c2"), bn("c2", "n2"), operator_def("Conv", ["x", "w1"], ["sc"], kernel=1, order="NCHW"),
        operator_def("Sum", ["n2", "sc"], ["y"]), operator_def("Relu", ["y"], ["out"])]

INPUTS = ["x", "w", "w1", "w2", "s", "b", "m", "v", "a", "s0", "b0", "m0", "v0"]

# name, operators, external outputs, blobs to compare
CASES = [
    ("unit", UNIT, ["out"], ["out"]),
    # The conv output has a second reader: the batch norm cannot be folded,
    # and the second reader sees the conv output itself.
    ("conv-two-readers", [conv("x", "w", "c"), bn("c", "n"), operator_def("Relu", ["c"], ["r"]),
                          operator_def("Sum", ["n", "r"], ["out"])], ["out"], ["out"]),
    # The conv output is declared: it must stay the conv output.
    ("conv-declared", [conv("x", "w", "c"), bn("c", "n"), operator_def("PRelu", ["n", "a"], ["out"])],
     ["c", "out"], ["c", "out"]),
    # An operator outside the run reads a blob from inside it.
    ("read-outside", [conv("x", "w", "c"), bn("c", "n"), operator_def("Flatten", ["c"], ["f"]),
                      operator_def("PRelu", ["n", "a"], ["out"])], ["out"], ["f", "out"]),
    # Redefined names: in-place ReLU and a sum into one of its operands.
    ("in-place", [conv("x", "w", "c"), operator_def("Relu", ["c"], ["c"]), bn("c", "c"),
                  operator_def("Sum", ["c", "c"], ["c"])], ["c"], ["c"]),
    ("strided-dilated", [operator_def("Conv", ["x", "w"], ["c"], kernels=[3, 3], strides=[2, 1],
                                      pads=[1, 0, 2, 1], dilation=2, order="NCHW"), bn("c", "out")],
     ["out"], ["out"]),
]


@pytest.mark.parametrize("name,ops,outputs,compared", CASES, ids=[c[0] for c in CASES])
def test_small_nets_match_unoptimised(name, ops, outputs, compared):
    ws = kestrom_testing.Workspace()
    feed_params(ws)
    net = net_def(name, ops, external_input=INPUTS, external_output=outputs)
    fused, plain = create_pair(ws, net)
    ours = run_fetch(ws, fused, compared)
    reference = run_fetch(ws, plain, compared)
    for blob in compared:
        assert ours[blob].shape == reference[blob].shape, blob
        assert relative_error(ours[blob], reference[blob]) <= SMALL_TOLERANCE, blob


def test_fused_net_keeps_intermediates_private_and_contract_blobs_visible():
    ws = kestrom_testing.Workspace()
    feed_params(ws)
    before = set(ws.blobs())
    net = net_def("unit", UNIT, external_input=INPUTS, external_output=["out"])
    assert ws.run_net(ws.create_net(net.SerializeToString()))
    # Fusion took place: the unit's intermediates never reached the workspace.
    assert set(ws.blobs()) == before | {"out"}


def test_weight_overwrite_between_runs_is_honoured():
    ws = kestrom_testing.Workspace()
    feed_params(ws)
    net = net_def("unit", UNIT, external_input=INPUTS, external_output=["out"])
    fused, plain = create_pair(ws, net)
    first = run_fetch(ws, fused, ["out"])["out"]
    # Every kind of derived parameter in turn: conv weights, then a folded
    # batch-norm variance, then a slope read as is.
    for blob, value in [("w2", (rng.standard_normal((16, 16, 3, 3)) / 12).astype(np.float32)),
                        ("v", rng.uniform(2.0, 3.0, 16).astype(np.float32)),
                        ("a", rng.uniform(0.5, 0.9, 16).astype(np.float32))]:
        ws.feed_blob(blob, value)
        ours = run_fetch(ws, fused, ["out"])["out"]
        reference = run_fetch(ws, plain, ["out"])["out"]
        assert relative_error(ours, first) > 100 * SMALL_TOLERANCE, blob
        assert relative_error(ours, reference) <= SMALL_TOLERANCE, blob
        first = ours


def test_input_shape_change_and_bad_shapes():
    ws = kestrom_testing.Workspace()
    feed_params(ws)
    net = net_def("unit", UNIT, external_input=INPUTS, external_output=["out"])
    fused, plain = create_pair(ws, net)
    ws.feed_blob("x", rng.standard_normal((2, 8, 7, 5)).astype(np.float32))
    ours, reference = run_fetch(ws, fused, ["out"])["out"], run_fetch(ws, plain, ["out"])["out"]
    assert ours.shape == (2, 16, 7, 5)
    assert relative_error(ours, reference) <= SMALL_TOLERANCE
    # Channels that do not fit the weights: the Conv operator's own error.
    ws.feed_blob("x", rng.standard_normal((1, 5, 7, 5)).astype(np.float32))
    for name in ("s0", "b0", "m0", "v0"):
        ws.feed_blob(name, np.ones(5, dtype=np.float32))
    with pytest.raises(RuntimeError) as plain_error:
        ws.run_net(plain)
    with pytest.raises(RuntimeError) as fused_error:
        ws.run_net(fused)
    # The same message, then the fused operator's own description.
    assert str(fused_error.value).startswith(str(plain_error.value))
    # And back to a good input.
    ws.feed_blob("x", rng.standard_normal((1, 8, 10, 12)).astype(np.float32))
    for name in ("s0", "b0", "m0", "v0"):
        ws.feed_blob(name, rng.uniform(0.5, 1.5, 8).astype(np.float32))
    ours, reference = run_fetch(ws, fused, ["out"])["out"], run_fetch(ws, plain, ["out"])["out"]
    assert relative_error(ours, reference) <= SMALL_TOLERANCE


def conv_bias(x, w, b, y):
    return operator_def("Conv", [x, w, b], [y], kernel=3, pad=1, order="NCHW")


def relu(x, y):
    return operator_def("Relu", [x], [y])


def prelu(x, y):
    return operator_def("PRelu", [x, "a"], [y])


def f32(shape):
    return rng.standard_normal(shape).astype(np.float32)


# name, operators, blobs fed over feed_params' ones: whatever the plain
# operators refuse, wherever the chain takes the operator.
REFUSED = [
    ("bn folded into conv, params (16, 1)", [conv("x", "w", "c"), bn("c", "out")], {"s": f32((16, 1))}),
    ("bn folded into conv, params (1, 16)", [conv("x", "w", "c"), bn("c", "out")], {"v": np.ones((1, 16), np.float32)}),
    ("bn of a conv's input, params (8, 1)", [bn("x", "t", "0"), conv("t", "w", "out")], {"m0": f32((8, 1))}),
    ("bn of a conv's input, params (1, 8)", [bn("x", "t", "0"), conv("t", "w", "out")], {"b0": f32((1, 8))}),
    ("bn of its own, params (16, 1)", [conv("x", "w", "c"), relu("c", "r"), bn("r", "out")], {"b": f32((16, 1))}),
    ("bn of its own, 15 params", [conv("x", "w", "c"), relu("c", "r"), bn("r", "out")], {"m": f32(15)}),
    ("conv bias of 15 values", [conv_bias("x", "w", "cb", "c"), bn("c", "out")], {"cb": f32(15)}),
    ("conv bias of shape (16, 1)", [conv_bias("x", "w", "cb", "c"), bn("c", "out")], {"cb": f32((16, 1))}),
    ("conv bias of shape (1, 16)", [conv_bias("x", "w", "cb", "c"), relu("c", "out")], {"cb": f32((1, 16))}),
    ("prelu in the epilogue, 15 slopes", [conv("x", "w", "c"), bn("c", "n"), prelu("n", "out")], {"a": f32(15)}),
    ("prelu in the epilogue, 2 slopes", [conv("x", "w", "c"), prelu("c", "out")], {"a": f32(2)}),
    ("prelu of its own, 17 slopes", [conv("x", "w", "c"), relu("c", "r"), prelu("r", "out")], {"a": f32(17)}),
    ("sum in the epilogue, other width", [conv("x", "w", "c"), operator_def("Sum", ["c", "r"], ["out"])],
     {"r": f32((1, 16, 10, 11))}),
    ("sum in the epilogue, other batch", [conv("x", "w", "c"), operator_def("Sum", ["r", "c"], ["out"])],
     {"r": f32((2, 16, 10, 12))}),
    ("sum of its own, other height", [conv("x", "w", "c"), operator_def("Sum", ["r", "q"], ["s2"]), bn("s2", "out")],
     {"r": f32((1, 16, 10, 12)), "q": f32((1, 16, 9, 12))}),
    ("sum of its own, other rank", [conv("x", "w", "c"), operator_def("Sum", ["r", "q"], ["s2"]), bn("s2", "out")],
     {"r": f32((1, 16, 10, 12)), "q": f32((16, 10, 12))}),
]


@pytest.mark.parametrize("name,ops,feeds", REFUSED, ids=[c[0] for c in REFUSED])
def test_fused_net_refuses_what_the_operators_refuse(name, ops, feeds):
    ws = kestrom_testing.Workspace()
    feed_params(ws)
    for blob, value in feeds.items():
        ws.feed_blob(blob, value)
    net = net_def(name.replace(" ", "_"), ops, external_input=INPUTS + list(feeds), external_output=["out"])
    fused, plain = create_pair(ws, net)
    with pytest.raises(RuntimeError) as plain_error:
        ws.run_net(plain)
    with pytest.raises(RuntimeError) as fused_error:
        ws.run_net(fused)
    assert str(fused_error.value).startswith(str(plain_error.value))


def test_parameter_made_inside_the_run_gives_the_operators_error():
    # A bias computed by the run itself is a 4-D value: Conv refuses it.
    ws = kestrom_testing.Workspace()
    feed_params(ws)
    ops = [operator_def("Sum", ["x", "x"], ["bias"]), operator_def("Conv", ["x", "w", "bias"], ["out"], kernel=3, pad=1)]
    fused, plain = create_pair(ws, net_def("inner-bias", ops, external_input=INPUTS, external_output=["out"]))
    with pytest.raises(RuntimeError) as plain_error:
        ws.run_net(plain)
    with pytest.raises(RuntimeError) as fused_error:
        ws.run_net(fused)
    assert str(fused_error.value).startswith(str(plain_error.value))


def test_two_dimensional_input_runs_unoptimised():
    # Batch norm and PReLU on (N, C): nothing the chain plans for, but valid.
    ws = kestrom_testing.Workspace()
    feed_params(ws)
    ws.feed_blob("x2", rng.standard_normal((3, 16)).astype(np.float32))
    ops = [conv("x", "w", "c"), bn("c", "out"), bn("x2", "n2"), operator_def("PRelu", ["n2", "a"], ["out2"])]
    net = net_def("mixed", ops, external_input=INPUTS + ["x2"],
                  external_output=["out", "out2"])
    fused, plain = create_pair(ws, net)
    ours = run_fetch(ws, fused, ["out", "out2"])
    reference = run_fetch(ws, plain, ["out", "out2"])
    for blob in ("out", "out2"):
        assert relative_error(ours[blob], reference[blob]) <= SMALL_TOLERANCE, blob


# ------------------------------------------------------- reference network

@pytest.fixture(scope="module")
def reference_workspace():
    init, predict = BUILD / "networks" / "init_net.pb", BUILD / "networks" / "predict_net.pb"
    if not init.exists():
        pytest.skip(f"the reference network is not built in {BUILD}")
    ws = kestrom_testing.Workspace()
    assert ws.run_net_once(init.read_bytes())
    net = caffe2_pb2.NetDef()
    net.ParseFromString(predict.read_bytes())
    return ws, net


def test_reference_network_matches_unoptimised(reference_workspace):
    ws, net = reference_workspace
    fused, plain = create_pair(ws, net)
    for seed in (1, 2):
        ws.feed_blob("1", np.random.default_rng(seed).standard_normal((1, 3, 112, 112)).astype(np.float32))
        ours = run_fetch(ws, fused, ["324", "1"])
        reference = run_fetch(ws, plain, ["324"])["324"]
        assert ours["324"].shape == (1, 512)
        assert relative_error(ours["324"], reference) <= REFERENCE_TOLERANCE
