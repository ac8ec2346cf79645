"""FC against torch.nn.functional.linear; MaxPool and AveragePool against
torch's pooling."""
import numpy as np
import pytest
import torch
import torch.nn.functional as F

from kestrom_binding import kestrom_testing, operator_def
from kestrom_ops import plain_net, random, run, sum_tolerance

# X shape, W shape, axis, axis_w (None: the default, 1)
FC_CASES = [
    ((4, 12), (5, 12), None, None),
    ((1, 512, 7, 7), (64, 25088), None, None),
    ((2, 3, 4), (5, 12), 1, None),
    ((2, 3, 4), (5, 4), 2, None),
    ((2, 3, 4), (5, 4), -1, None),
    ((2, 3, 4), (5, 3, 4), 1, 1),
    ((2, 3, 4), (5, 2, 3, 4), 1, 2),
    ((6, 4), (2, 3, 4), None, 2),
    ((3, 2, 4), (7, 8), 1, None),
]


@pytest.mark.parametrize("x_shape, w_shape, axis, axis_w", FC_CASES)
def test_fc_matches_torch(x_shape, w_shape, axis, axis_w):
    x, w = random(x_shape, 1), random(w_shape, 2)
    args = {k: v for k, v in (("axis", axis), ("axis_w", axis_w)) if v is not None}
    ax = (axis if axis is not None else 1) % len(x_shape)
    ax_w = (axis_w if axis_w is not None else 1) % len(w_shape)
    M, K = int(np.prod(x_shape[:ax])), int(np.prod(x_shape[ax:]))
    N = int(np.prod(w_shape[:ax_w]))
    b = random((N,), 3)
    expected = F.linear(torch.from_numpy(x).reshape(M, K), torch.from_numpy(w).reshape(N, K),
                        torch.from_numpy(b)).numpy().reshape(x_shape[:ax] + (N,))
    (y,) = run("FC", [x, w, b], **args)
    assert y.shape == expected.shape
    np.testing.assert_allclose(y, expected, rtol=0, atol=sum_tolerance(K))


def test_fc_reads_weights_and_bias_on_every_run():
    x, w, b = random((2, 40), 4), random((8, 40), 5), random((8,), 6)
    ws = kestrom_testing.Workspace()
    for k, v in {"x": x, "w": w, "b": b}.items():
        ws.feed_blob(k, v)
    name = ws.create_net(plain_net("fc", [operator_def("FC", ["x", "w", "b"], ["y"])]).SerializeToString())
    for w_now, b_now in [(w, b), (w, b), (random(w.shape, 7), b), (random(w.shape, 8), random(b.shape, 9))]:
        ws.feed_blob("w", w_now)
        ws.feed_blob("b", b_now)
        assert ws.run_net(name)
        np.testing.assert_allclose(ws.fetch_blob("y"), x @ w_now.T + b_now, rtol=0, atol=sum_tolerance(40))


def test_fc_without_columns_gives_the_bias():
    b = random((3,), 10)
    (y,) = run("FC", [np.zeros((2, 0), np.float32), np.zeros((3, 0), np.float32), b])
    np.testing.assert_array_equal(y, np.stack([b, b]))


def torch_pool(kind, x, kernel, stride, pads):
    """Reference pooling over a zero (average) or -inf (max) padded input,
    padded positions never counted."""
    xt = torch.from_numpy(x)
    pad = (pads[1], pads[3], pads[0], pads[2])
    if kind == "MaxPool":
        return F.max_pool2d(F.pad(xt, pad, value=-np.inf), kernel, stride).numpy()
    if pads[0] == pads[2] and pads[1] == pads[3] and 2 * max(pads) <= min(kernel):
        return F.avg_pool2d(xt, kernel, stride, padding=(pads[0], pads[1]), count_include_pad=False).numpy()
    # Asymmetric pads: window sums over window counts of real elements.
    sums = F.avg_pool2d(F.pad(xt, pad), kernel, stride, divisor_override=1)
    counts = F.avg_pool2d(F.pad(torch.ones_like(xt), pad), kernel, stride, divisor_override=1)
    return (sums / counts).numpy()


# N, C, H, W, kernel, stride, pads (t, l, b, r)
POOL_CASES = {
    "2x2 stride 2": (1, 3, 8, 8, (2, 2), (2, 2), (0, 0, 0, 0)),
    "3x3 stride 2 pad 1": (2, 4, 13, 11, (3, 3), (2, 2), (1, 1, 1, 1)),
    "3x3 stride 1 pad 1": (1, 2, 6, 7, (3, 3), (1, 1), (1, 1, 1, 1)),
    "asymmetric pads": (1, 2, 9, 8, (3, 3), (2, 1), (0, 1, 2, 0)),
    "rectangular": (1, 5, 10, 12, (2, 4), (1, 3), (1, 0, 1, 2)),
    "stride not dividing": (1, 2, 10, 10, (3, 3), (3, 3), (0, 0, 0, 0)),
    "large channel count": (1, 64, 56, 56, (3, 3), (2, 2), (1, 1, 1, 1)),
}


@pytest.mark.parametrize("kind", ["MaxPool", "AveragePool"])
@pytest.mark.parametrize("name", list(POOL_CASES))
def test_pool_matches_torch(kind, name):
    N, C, H, W, kernel, stride, pads = POOL_CASES[name]
    x = random((N, C, H, W), sum(map(ord, name)))
    expected = torch_pool(kind, x, kernel, stride, pads)
    (y,) = run(kind, [x], kernel_h=kernel[0], kernel_w=kernel[1], stride_h=stride[0], stride_w=stride[1],
               pads=list(pads))
    assert y.shape == expected.shape
    # A max is exact; an average of at most 16 values rounds a few times.
    np.testing.assert_allclose(y, expected, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("kind", ["MaxPool", "AveragePool"])
@pytest.mark.parametrize("shape", [(1, 3, 7, 7), (2, 512, 7, 7), (1, 2, 5, 9)])
def test_global_pooling(kind, shape):
    x = random(shape, 11)
    xt = torch.from_numpy(x)
    expected = (F.adaptive_max_pool2d(xt, 1) if kind == "MaxPool" else F.adaptive_avg_pool2d(xt, 1)).numpy()
    (y,) = run(kind, [x], global_pooling=1)
    assert y.shape == shape[:2] + (1, 1)
    np.testing.assert_allclose(y, expected, rtol=1e-6, atol=1e-6)


def test_average_pool_excludes_padding_and_max_pool_ignores_it():
    # All-negative input: a padded zero would win a max or shrink an average.
    x = np.full((1, 1, 2, 2), -4.0, np.float32)
    for kind in ("MaxPool", "AveragePool"):
        (y,) = run(kind, [x], kernel=2, stride=1, pad=1)
        np.testing.assert_array_equal(y, np.full((1, 1, 3, 3), -4.0, np.float32))
