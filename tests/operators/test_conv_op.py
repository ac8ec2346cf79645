"""Conv against torch.nn.functional.conv2d."""
import numpy as np
import pytest
import torch
import torch.nn.functional as F

from kestrom_binding import kestrom_testing, operator_def
from kestrom_ops import EPS32, plain_net, random, run, sum_tolerance

# N, C, H, W, M, kernel (h, w), stride (h, w), pads (t, l, b, r), dilation, group, bias
CASES = {
    "1x1": (1, 16, 9, 9, 32, (1, 1), (1, 1), (0, 0, 0, 0), 1, 1, True),
    "1x1 stride 2 shortcut": (1, 16, 14, 14, 32, (1, 1), (2, 2), (0, 0, 0, 0), 1, 1, False),
    "3x3 stem": (1, 3, 20, 20, 64, (3, 3), (1, 1), (1, 1, 1, 1), 1, 1, False),
    "3x3 stride 2": (2, 8, 15, 13, 16, (3, 3), (2, 2), (1, 1, 1, 1), 1, 1, True),
    "5x5": (1, 4, 12, 12, 6, (5, 5), (1, 1), (2, 2, 2, 2), 1, 1, True),
    "7x7 stride 2": (2, 3, 23, 23, 8, (7, 7), (2, 2), (3, 3, 3, 3), 1, 1, False),
    "asymmetric pads": (1, 5, 10, 11, 7, (3, 3), (1, 1), (0, 1, 2, 3), 1, 1, True),
    "asymmetric pads stride 2": (1, 5, 10, 11, 7, (3, 3), (2, 2), (2, 0, 1, 1), 1, 1, False),
    "no pads": (1, 4, 9, 9, 4, (3, 3), (1, 1), (0, 0, 0, 0), 1, 1, True),
    "dilation 2": (1, 4, 16, 16, 8, (3, 3), (1, 1), (2, 2, 2, 2), 2, 1, True),
    "dilation 3 stride 2": (1, 4, 17, 17, 4, (3, 3), (2, 2), (1, 1, 1, 1), 3, 1, False),
    "groups 2": (1, 8, 10, 10, 12, (3, 3), (1, 1), (1, 1, 1, 1), 1, 2, True),
    "groups 4 of 5x5": (1, 8, 11, 11, 8, (5, 5), (2, 2), (2, 2, 2, 2), 1, 4, False),
    "depthwise": (1, 16, 12, 12, 16, (3, 3), (1, 1), (1, 1, 1, 1), 1, 16, True),
    "depthwise stride 2": (2, 32, 14, 14, 32, (3, 3), (2, 2), (1, 1, 1, 1), 1, 32, False),
    "depthwise multiplier 2": (1, 8, 9, 9, 16, (3, 3), (1, 1), (1, 1, 1, 1), 1, 8, True),
    "rectangular kernel and stride": (1, 3, 12, 16, 5, (3, 5), (1, 2), (1, 2, 1, 2), 1, 1, True),
    "stride not dividing": (1, 4, 10, 10, 4, (3, 3), (3, 3), (0, 0, 0, 0), 1, 1, False),
    "kernel equal to padded input": (1, 2, 5, 5, 3, (7, 7), (1, 1), (1, 1, 1, 1), 1, 1, True),
    "64 channels": (1, 64, 28, 28, 64, (3, 3), (1, 1), (1, 1, 1, 1), 1, 1, False),
    "128 to 256 stride 2": (1, 128, 14, 14, 256, (3, 3), (2, 2), (1, 1, 1, 1), 1, 1, False),
}


def conv_args(kernel, stride, pads, dilation, group, style):
    """The same window given through each of caffe2's argument spellings."""
    args = {"group": group} if group != 1 else {}
    if style == 0:
        args.update(kernel_h=kernel[0], kernel_w=kernel[1], stride_h=stride[0], stride_w=stride[1],
                    pad_t=pads[0], pad_l=pads[1], pad_b=pads[2], pad_r=pads[3],
                    dilation_h=dilation, dilation_w=dilation)
    elif style == 1:
        args.update(kernels=list(kernel), strides=list(stride), pads=list(pads),
                    dilations=[dilation, dilation])
    else:
        # Kernel taken from W's shape; single values where they are symmetric.
        if stride[0] == stride[1]:
            args["stride"] = stride[0]
        else:
            args["strides"] = list(stride)
        if len(set(pads)) == 1:
            args["pad"] = pads[0]
        else:
            args["pads"] = list(pads)
        args["dilation"] = dilation
    return args


def reference(x, w, b, stride, pads, dilation, group):
    xt = F.pad(torch.from_numpy(x), (pads[1], pads[3], pads[0], pads[2]))
    return F.conv2d(xt, torch.from_numpy(w), None if b is None else torch.from_numpy(b),
                    stride=stride, dilation=dilation, groups=group).numpy()


@pytest.mark.parametrize("name", list(CASES))
def test_conv_matches_torch(name):
    N, C, H, W, M, kernel, stride, pads, dilation, group, bias = CASES[name]
    seed = sum(map(ord, name))
    x = random((N, C, H, W), seed)
    w = random((M, C // group, *kernel), seed + 1)
    b = random((M,), seed + 2) if bias else None
    inputs = [x, w] + ([b] if bias else [])
    expected = reference(x, w, b, stride, pads, dilation, group)
    tol = sum_tolerance(C // group * kernel[0] * kernel[1])
    for style in range(3):
        (y,) = run("Conv", inputs, **conv_args(kernel, stride, pads, dilation, group, style), order="NCHW")
        assert y.shape == expected.shape
        np.testing.assert_allclose(y, expected, rtol=0, atol=tol, err_msg=f"argument style {style}")


def conv_net_workspace(x, w, b=None):
    ws = kestrom_testing.Workspace()
    inputs = {"x": x, "w": w} | ({"b": b} if b is not None else {})
    for k, v in inputs.items():
        ws.feed_blob(k, v)
    op = operator_def("Conv", list(inputs), ["y"], pad=1)  # kernel from W
    name = ws.create_net(plain_net("conv", [op], external_input=list(inputs)).SerializeToString())
    return ws, name


def test_conv_reads_weights_bias_and_input_on_every_run():
    x, w, b = random((1, 8, 10, 10), 1), random((16, 8, 3, 3), 2), random((16,), 3)
    ws, name = conv_net_workspace(x, w, b)
    tol = sum_tolerance(72)
    for _ in range(2):  # steady runs give the same result
        assert ws.run_net(name)
        np.testing.assert_allclose(ws.fetch_blob("y"), reference(x, w, b, 1, (1,) * 4, 1, 1), atol=tol, rtol=0)
    # Overwritten weights (same shape, so the primitive is kept) must be used.
    w2, b2, x2 = random(w.shape, 4), random(b.shape, 5), random(x.shape, 6)
    for feed, (xx, ww, bb) in [("w", (x, w2, b)), ("b", (x, w2, b2)), ("x", (x2, w2, b2))]:
        ws.feed_blob(feed, {"w": w2, "b": b2, "x": x2}[feed])
        assert ws.run_net(name)
        np.testing.assert_allclose(ws.fetch_blob("y"), reference(xx, ww, bb, 1, (1,) * 4, 1, 1), atol=tol, rtol=0)


def test_conv_follows_changes_of_input_and_weight_shapes():
    x, w = random((1, 4, 9, 9), 7), random((6, 4, 3, 3), 8)
    ws, name = conv_net_workspace(x, w)
    for xx, ww in [(x, w), (random((2, 4, 12, 7), 9), w), (x, random((6, 4, 5, 5), 10)),
                   (random((1, 8, 9, 9), 11), random((3, 8, 3, 3), 12))]:
        ws.feed_blob("x", xx)
        ws.feed_blob("w", ww)
        assert ws.run_net(name)
        expected = reference(xx, ww, None, 1, (1,) * 4, 1, 1)
        y = ws.fetch_blob("y")
        assert y.shape == expected.shape
        np.testing.assert_allclose(y, expected, atol=sum_tolerance(ww[0].size), rtol=0)


def test_conv_of_an_empty_batch():
    (y,) = run("Conv", [np.zeros((0, 3, 8, 8), np.float32), random((4, 3, 3, 3), 1)], kernel=3)
    assert y.shape == (0, 4, 6, 6)


# 3x3 stride-1 convolutions large enough that Conv runs them by Winograd's
# algorithm on AVX2 (F(4x4) from 56x56 output pixels, and for 28x28 and more
# when widening; F(2x2) from 14x14 with 256 output channels and more; the
# kernel tests pin this choice), with channels that are no multiple of the
# tile or of the vector width, sizes that are no multiple of the tile, pads
# 0 and 1, with and without bias. N, C, H, W, M, pads, bias
WINOGRAD_CASES = {
    "F(4x4) 13 to 21 channels, 57x58": (1, 13, 57, 58, 21, (1, 1, 1, 1), True),
    "F(4x4) two images, no pads": (2, 16, 60, 59, 24, (0, 0, 0, 0), False),
    "F(4x4) widening 20 to 40, 31x30, no pads": (1, 20, 31, 30, 40, (0, 0, 0, 0), True),
    "F(2x2) 24 to 260 channels, 14x15": (1, 24, 14, 15, 260, (1, 1, 1, 1), False),
    "F(2x2) uneven pads": (1, 9, 16, 15, 264, (1, 0, 0, 1), True),
}
# Winograd's transforms add sums of up to 36 terms before and after the
# products: the error bound is 24 eps times the sum of |w x| that makes each
# output (measured up to 7.5 eps over the kernel tests' cases); a wrong tap,
# channel or bias is off by the order of that sum itself.
WINOGRAD_BOUND = 24


@pytest.mark.parametrize("name", list(WINOGRAD_CASES))
def test_winograd_sized_conv_matches_torch(name):
    N, C, H, W, M, pads, bias = WINOGRAD_CASES[name]
    seed = sum(map(ord, name))
    x = random((N, C, H, W), seed)
    w = random((M, C, 3, 3), seed + 1, scale=1 / 3)
    b = random((M,), seed + 2) if bias else None
    (y,) = run("Conv", [x, w] + ([b] if bias else []), kernel=3, pads=list(pads))
    x64, w64 = torch.from_numpy(x).double(), torch.from_numpy(w).double()
    padded = F.pad(x64, (pads[1], pads[3], pads[0], pads[2]))
    expected = F.conv2d(padded, w64, None if b is None else torch.from_numpy(b).double()).numpy()
    size = F.conv2d(padded.abs(), w64.abs()).numpy() + (0 if b is None else np.abs(b)[None, :, None, None])
    assert y.shape == expected.shape
    excess = np.abs(y - expected) / (WINOGRAD_BOUND * EPS32 * size)
    assert excess.max() <= 1.0, f"largest error {excess.max():.2f} times the bound"
