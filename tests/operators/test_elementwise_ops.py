"""Relu, PRelu, SpatialBN, Sum, Add, Flatten and Dropout against PyTorch/NumPy,
out of place and in place."""
import functools

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from kestrom_binding import kestrom_testing, operator_def
from kestrom_ops import plain_net, random, run

SPECIALS = np.array([0.0, -0.0, 1.5, -2.5, np.inf, -np.inf, np.nan], np.float32)


def run_in_place(op_type, inputs, in_place_index=0, **args):
    """Runs op_type with its output written over input in_place_index."""
    names = [f"x{i}" for i in range(len(inputs))]
    (y,) = run(op_type, dict(zip(names, inputs)), outputs=[names[in_place_index]], **args)
    return y


@pytest.mark.parametrize("shape", [(7,), (3, 5), (2, 3, 40, 41), (1, 64, 56, 56)])
def test_relu(shape):
    x = random(shape, 1)
    x.flat[: len(SPECIALS)] = SPECIALS
    expected = F.relu(torch.from_numpy(x)).numpy()
    # One comparison, max(x, 0), in each: the results are exact, NaN included.
    np.testing.assert_array_equal(run("Relu", [x])[0], expected)
    np.testing.assert_array_equal(run_in_place("Relu", [x]), expected)


@pytest.mark.parametrize("shape, slopes", [((2, 3), 1), ((2, 3), 3), ((1, 4, 5, 6), 1),
                                           ((2, 4, 5, 6), 4), ((1, 64, 56, 56), 64), ((2, 3, 7), 3)])
def test_prelu(shape, slopes):
    x = random(shape, 2)
    x.flat[: len(SPECIALS)] = SPECIALS
    slope = random((slopes,), 3)
    expected = F.prelu(torch.from_numpy(x), torch.from_numpy(slope)).numpy()
    # One product per element on both sides: exact.
    np.testing.assert_array_equal(run("PRelu", [x, slope])[0], expected)
    np.testing.assert_array_equal(run_in_place("PRelu", [x, slope]), expected)


@pytest.mark.parametrize("shape", [(4, 6), (2, 6, 5), (2, 6, 7, 9), (1, 128, 28, 28)])
@pytest.mark.parametrize("epsilon", [1e-5, 1e-3, 0.25])
def test_spatial_bn(shape, epsilon):
    C = shape[1]
    x = random(shape, 4, scale=3.0) + 1.0
    scale, bias, mean = random((C,), 5), random((C,), 6), random((C,), 7)
    var = np.abs(random((C,), 8)) + 0.05
    ins = [x, scale, bias, mean, var]
    expected = F.batch_norm(*(torch.from_numpy(a) for a in (x, mean, var, scale, bias)),
                            training=False, eps=epsilon).numpy()
    # A handful of roundings per element, on values up to ~10 and factors up
    # to ~1/sqrt(0.05): a few ulps of 100, i.e. ~1e-5 absolute.
    for y in (run("SpatialBN", ins, is_test=1, epsilon=epsilon, order="NCHW")[0],
              run_in_place("SpatialBN", ins, is_test=1, epsilon=epsilon)):
        np.testing.assert_allclose(y, expected, rtol=1e-6, atol=2e-5)


def test_spatial_bn_default_epsilon_is_1e_5():
    x = random((2, 3, 4, 4), 9)
    mean, var = np.zeros(3, np.float32), np.full(3, 1e-5, np.float32)
    one, zero = np.ones(3, np.float32), np.zeros(3, np.float32)
    (y,) = run("SpatialBN", [x, one, zero, mean, var], is_test=1)
    np.testing.assert_allclose(y, x / np.sqrt(np.float32(2e-5)), rtol=1e-6)


@pytest.mark.parametrize("count", [1, 2, 3, 5])
@pytest.mark.parametrize("shape", [(3,), (2, 5, 7), (1, 64, 56, 56)])
def test_sum(count, shape):
    xs = [random(shape, 10 + k) for k in range(count)]
    # Left-to-right float additions on both sides: exact.
    expected = functools.reduce(torch.add, (torch.from_numpy(x) for x in xs)).numpy()
    np.testing.assert_array_equal(run("Sum", xs)[0], expected)
    for k in range(count):
        np.testing.assert_array_equal(run_in_place("Sum", xs, in_place_index=k), expected)


A_SHAPE = (2, 3, 4, 5)
# B's shape, Add's arguments
ADD_CASES = [
    ((2, 3, 4, 5), {}),
    ((2, 3, 4, 5), {"broadcast": 1}),
    ((5,), {"broadcast": 1}),
    ((4, 5), {"broadcast": 1}),
    ((3,), {"broadcast": 1, "axis": 1}),
    ((3, 4), {"broadcast": 1, "axis": 1}),
    ((2,), {"broadcast": 1, "axis": 0}),
    ((2, 3), {"broadcast": 1, "axis": 0}),
    ((4,), {"broadcast": 1, "axis": 2}),
    ((), {"broadcast": 1}),
]


@pytest.mark.parametrize("b_shape, args", ADD_CASES)
def test_add(b_shape, args):
    a, b = random(A_SHAPE, 20), random(b_shape, 21)
    axis = args.get("axis", len(A_SHAPE) - len(b_shape))
    b_view = b.reshape((1,) * axis + b_shape + (1,) * (len(A_SHAPE) - axis - len(b_shape)))
    expected = (torch.from_numpy(a) + torch.from_numpy(b_view)).numpy()
    # One addition per element: exact.
    np.testing.assert_array_equal(run("Add", [a, b], **args)[0], expected)
    np.testing.assert_array_equal(run_in_place("Add", [a, b], 0, **args), expected)
    np.testing.assert_array_equal(run_in_place("Add", [a, b], 1, **args), expected)


@pytest.mark.parametrize("shape, axis", [((2, 3, 4, 5), 1), ((2, 3, 4, 5), 0), ((2, 3, 4, 5), 2),
                                         ((2, 3, 4, 5), 4), ((6, 7), 1), ((1, 512, 7, 7), 1)])
@pytest.mark.parametrize("dtype", [np.float32, np.int32])
def test_flatten(shape, axis, dtype):
    x = (random(shape, 30) * 100).astype(dtype)
    expected = x.reshape(int(np.prod(shape[:axis])), -1)
    for y in (run("Flatten", [x], axis=axis)[0], run_in_place("Flatten", [x], axis=axis)):
        assert y.dtype == dtype
        np.testing.assert_array_equal(y, expected)


def test_flatten_default_axis_is_1():
    x = random((2, 3, 4), 31)
    np.testing.assert_array_equal(run("Flatten", [x])[0], x.reshape(2, 12))


@pytest.mark.parametrize("shape", [(5,), (1, 512, 7, 7)])
def test_dropout_in_test_mode_is_identity(shape):
    x = random(shape, 40)
    y, mask = run("Dropout", [x], outputs=["y", "mask"], ratio=0.4, is_test=1)
    np.testing.assert_array_equal(y, x)
    assert mask.dtype == bool and mask.shape == shape and mask.all()
    np.testing.assert_array_equal(run("Dropout", [x], is_test=1)[0], x)
    np.testing.assert_array_equal(run_in_place("Dropout", [x], ratio=0.4, is_test=1), x)


def test_element_wise_ops_follow_shape_changes_between_runs():
    ws = kestrom_testing.Workspace()
    C = 3
    params = {"s": random((C,), 50), "b": random((C,), 51), "m": random((C,), 52),
              "v": np.abs(random((C,), 53)) + 1, "slope": random((C,), 54)}
    for k, v in params.items():
        ws.feed_blob(k, v)
    ws.feed_blob("x", random((1, C, 4, 4), 55))
    ops = [operator_def("SpatialBN", ["x", "s", "b", "m", "v"], ["t"], is_test=1),
           operator_def("PRelu", ["t", "slope"], ["t"]),
           operator_def("Sum", ["t", "x"], ["t"]),
           operator_def("Relu", ["t"], ["r"])]
    name = ws.create_net(plain_net("chain", ops, external_input=["x"] + list(params)).SerializeToString())
    for shape in [(1, C, 4, 4), (2, C, 9, 3), (1, C, 4, 4), (5, C)]:
        x = random(shape, sum(shape))
        ws.feed_blob("x", x)
        assert ws.run_net(name)
        xt = torch.from_numpy(x)
        t = F.batch_norm(xt, *(torch.from_numpy(params[k]) for k in "mvsb"), training=False, eps=1e-5)
        expected = F.relu(F.prelu(t, torch.from_numpy(params["slope"])) + xt).numpy()
        np.testing.assert_allclose(ws.fetch_blob("r"), expected, rtol=1e-6, atol=2e-5)
