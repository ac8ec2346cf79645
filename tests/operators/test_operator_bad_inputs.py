"""Malformed operators and mismatched inputs: a RuntimeError (EnforceNotMet)
naming the operator and the mismatch, never a crash."""
import re

import numpy as np
import pytest

from kestrom_binding import kestrom_testing, operator_def
from kestrom_ops import plain_net


def z(*shape, dtype=np.float32):
    return np.zeros(shape, dtype)


X4 = z(1, 4, 8, 8)
CONV_W = z(8, 4, 3, 3)
BN_PARAMS = {"s": z(4), "b": z(4), "m": z(4), "v": z(4)}

# id: (type, inputs name -> array, outputs, arguments, expected message pattern)
CASES = {
    "conv channels vs weights": ("Conv", {"x": X4, "w": z(8, 3, 3, 3)}, ["y"], {},
                                 r"takes 3 input channels per group, but X has 4 channels"),
    "conv channels vs group": ("Conv", {"x": z(1, 6, 8, 8), "w": z(8, 2, 3, 3)}, ["y"], {"group": 4},
                               r"input channels \(6\) are not divisible by group \(4\)"),
    "conv filters vs group": ("Conv", {"x": X4, "w": z(6, 1, 3, 3)}, ["y"], {"group": 4},
                              r"output channels of W \(6\) are not divisible by group \(4\)"),
    "conv weights per group": ("Conv", {"x": X4, "w": z(8, 4, 3, 3)}, ["y"], {"group": 2},
                               r"takes 4 input channels per group, but X has 4 channels in 2 group"),
    "conv kernel larger than padded input": ("Conv", {"x": z(1, 1, 4, 4), "w": z(1, 1, 7, 7)}, ["y"],
                                             {"pad": 1}, r"kernel \(extent 7\) is larger than the padded input \(6\)"),
    "conv dilated kernel too large": ("Conv", {"x": z(1, 1, 6, 6), "w": z(1, 1, 3, 3)}, ["y"],
                                      {"dilation": 3}, r"extent 7\) is larger than the padded input \(6\)"),
    "conv negative pad": ("Conv", {"x": X4, "w": CONV_W}, ["y"], {"pad": -1}, r"pads must not be negative"),
    "conv negative side pad": ("Conv", {"x": X4, "w": CONV_W}, ["y"], {"pads": [0, 0, -2, 0]},
                               r"pads must not be negative"),
    "conv stride 0": ("Conv", {"x": X4, "w": CONV_W}, ["y"], {"stride": 0}, r"stride must be positive"),
    "conv dilation 0": ("Conv", {"x": X4, "w": CONV_W}, ["y"], {"dilation": 0}, r"dilation must be positive"),
    "conv group 0": ("Conv", {"x": X4, "w": CONV_W}, ["y"], {"group": 0}, r"group must be positive"),
    "conv NHWC": ("Conv", {"x": X4, "w": CONV_W}, ["y"], {"order": "NHWC"}, r"order NHWC is not supported"),
    "conv unknown order": ("Conv", {"x": X4, "w": CONV_W}, ["y"], {"order": "CHWN"}, r'unknown order "CHWN"'),
    "conv legacy pad": ("Conv", {"x": X4, "w": CONV_W}, ["y"], {"legacy_pad": 2}, r"legacy_pad is not supported"),
    "conv 3-D input": ("Conv", {"x": z(4, 8, 8), "w": CONV_W}, ["y"], {}, r"X must be 4-D"),
    "conv 2-D weights": ("Conv", {"x": X4, "w": z(8, 36)}, ["y"], {}, r"W must be 4-D"),
    "conv empty kernel": ("Conv", {"x": X4, "w": z(8, 4, 0, 3)}, ["y"], {}, r"W \(8, 4, 0, 3\) has an empty kernel"),
    "conv bias length": ("Conv", {"x": X4, "w": CONV_W, "b": z(7)}, ["y"], {},
                         r"bias must hold one value per output channel \(8\), got \(7,\)"),
    "conv kernel vs weights": ("Conv", {"x": X4, "w": CONV_W}, ["y"], {"kernel": 5},
                               r"W \(8, 4, 3, 3\) does not match the kernel 5x5"),
    "conv two kernel spellings": ("Conv", {"x": X4, "w": CONV_W}, ["y"], {"kernel": 3, "kernel_h": 3},
                                  r"give only one of kernel, kernels or kernel_h/kernel_w"),
    "conv 3-D kernels": ("Conv", {"x": X4, "w": CONV_W}, ["y"], {"kernels": [3, 3, 3]}, r"kernels needs 2 values"),
    "conv three pads": ("Conv", {"x": X4, "w": CONV_W}, ["y"], {"pads": [1, 1, 1]}, r"pads needs 4 values"),
    "conv in place": ("Conv", {"x": X4, "w": CONV_W}, ["x"], {}, r"output 0 \(x\) cannot be input 0 in place"),
    "conv no channels": ("Conv", {"x": z(1, 0, 8, 8), "w": z(8, 0, 3, 3)}, ["y"], {}, r"has no channels or no pixels"),
    "conv int input": ("Conv", {"x": z(1, 4, 8, 8, dtype=np.int32), "w": CONV_W}, ["y"], {},
                       r"caller expects elements to be float"),
    "maxpool kernel larger than padded input": ("MaxPool", {"x": z(1, 1, 3, 3)}, ["y"], {"kernel": 5, "pad": 0},
                                                r"kernel \(extent 5\) is larger than the padded input \(3\)"),
    "maxpool pad not below kernel": ("MaxPool", {"x": X4}, ["y"], {"kernel": 2, "pad": 2},
                                     r"each pad must be smaller than the kernel"),
    "maxpool no kernel": ("MaxPool", {"x": X4}, ["y"], {}, r"needs a kernel or global_pooling"),
    "maxpool 3-D input": ("MaxPool", {"x": z(4, 8, 8)}, ["y"], {"kernel": 2}, r"X must be 4-D"),
    "maxpool NHWC": ("MaxPool", {"x": X4}, ["y"], {"kernel": 2, "order": "NHWC"}, r"order NHWC is not supported"),
    "maxpool in place": ("MaxPool", {"x": X4}, ["x"], {"kernel": 2}, r"cannot be input 0 in place"),
    "avgpool stride 0": ("AveragePool", {"x": X4}, ["y"], {"kernel": 2, "stride": 0}, r"stride must be positive"),
    "avgpool negative pad": ("AveragePool", {"x": X4}, ["y"], {"kernel": 2, "pad": -1}, r"pads must not be negative"),
    "avgpool dilation": ("AveragePool", {"x": X4}, ["y"], {"kernel": 2, "dilation": 2}, r"dilation is not supported"),
    "avgpool counting pads": ("AveragePool", {"x": X4}, ["y"], {"kernel": 2, "count_include_pad": 1},
                              r"count_include_pad is not supported"),
    "global pooling with kernel": ("AveragePool", {"x": X4}, ["y"], {"kernel": 2, "global_pooling": 1},
                                   r"global_pooling takes the kernel from the input"),
    "global pooling with pads": ("MaxPool", {"x": X4}, ["y"], {"pad": 1, "global_pooling": 1},
                                 r"global_pooling needs pads of 0"),
    "fc K mismatch": ("FC", {"x": z(2, 12), "w": z(5, 10), "b": z(5)}, ["y"], {},
                      r"has K = 12 columns, but W \(5, 10\) flattened at axis_w 1 has 10"),
    "fc K mismatch at axis": ("FC", {"x": z(2, 3, 4), "w": z(5, 12), "b": z(5)}, ["y"], {"axis": 2},
                              r"has K = 4 columns"),
    "fc bias length": ("FC", {"x": z(2, 12), "w": z(5, 12), "b": z(4)}, ["y"], {},
                       r"bias must hold one value per output \(5\), got \(4,\)"),
    "fc axis out of range": ("FC", {"x": z(2, 12), "w": z(5, 12), "b": z(5)}, ["y"], {"axis": 2},
                             r"axis 2 is out of range for X \(2, 12\)"),
    "fc axis_w out of range": ("FC", {"x": z(2, 12), "w": z(5, 12), "b": z(5)}, ["y"], {"axis_w": -3},
                               r"axis_w -3 is out of range for W"),
    "fc in place": ("FC", {"x": z(2, 12), "w": z(5, 12), "b": z(5)}, ["w"], {}, r"cannot be input 1 in place"),
    "bn scale length": ("SpatialBN", {"x": X4, **BN_PARAMS, "s": z(3)}, ["y"], {"is_test": 1},
                        r"scale must hold one value per channel \(4\), got \(3,\)"),
    "bn var length": ("SpatialBN", {"x": X4, **BN_PARAMS, "v": z(5)}, ["y"], {"is_test": 1},
                      r"var must hold one value per channel \(4\), got \(5,\)"),
    "bn 2-D mean": ("SpatialBN", {"x": X4, **BN_PARAMS, "m": z(2, 2)}, ["y"], {"is_test": 1},
                    r"mean must hold one value per channel \(4\), got \(2, 2\)"),
    "bn 1-D input": ("SpatialBN", {"x": z(4), **BN_PARAMS}, ["y"], {"is_test": 1}, r"X must have 2 or more dims"),
    "bn training": ("SpatialBN", {"x": X4, **BN_PARAMS}, ["y"], {}, r"only test mode \(is_test = 1\)"),
    "bn NHWC": ("SpatialBN", {"x": X4, **BN_PARAMS}, ["y"], {"is_test": 1, "order": "NHWC"},
                r"order NHWC is not supported"),
    "bn output over scale": ("SpatialBN", {"x": X4, **BN_PARAMS}, ["s"], {"is_test": 1},
                             r"cannot be input 1 in place"),
    "prelu slope length": ("PRelu", {"x": X4, "slope": z(3)}, ["y"], {},
                           r"slope must hold 1 value or one per channel \(4\), got \(3,\)"),
    "prelu per-channel slope on 1-D": ("PRelu", {"x": z(4), "slope": z(4)}, ["y"], {},
                                       r"slope must hold 1 value or one per channel"),
    "prelu NHWC": ("PRelu", {"x": X4, "slope": z(1)}, ["y"], {"order": "NHWC"}, r"order NHWC is not supported"),
    "sum shapes": ("Sum", {"a": z(2, 3), "b": z(2, 3), "c": z(3, 2)}, ["y"], {},
                   r"input 2 has shape \(3, 2\), but input 0 has \(2, 3\)"),
    "sum int input": ("Sum", {"a": z(2, 3), "b": z(2, 3, dtype=np.int32)}, ["y"], {},
                      r"caller expects elements to be float"),
    "add shapes without broadcast": ("Add", {"a": z(2, 3), "b": z(3)}, ["y"], {},
                                     r"A \(2, 3\) and B \(3,\) differ in shape; give broadcast = 1"),
    "add broadcast mismatch": ("Add", {"a": z(2, 3, 4), "b": z(3)}, ["y"], {"broadcast": 1},
                               r"B \(3,\) does not match A \(2, 3, 4\) at axis 2"),
    "add broadcast axis too far": ("Add", {"a": z(2, 3, 4), "b": z(3, 4)}, ["y"], {"broadcast": 1, "axis": 2},
                                   r"B \(3, 4\) does not fit into A \(2, 3, 4\) at axis 2"),
    "add B larger than A": ("Add", {"a": z(3), "b": z(2, 3)}, ["y"], {"broadcast": 1},
                            r"does not fit into A \(3,\) at axis -1"),
    "relu int input": ("Relu", {"x": z(3, dtype=np.int64)}, ["y"], {}, r"caller expects elements to be float"),
    "flatten axis out of range": ("Flatten", {"x": z(2, 3)}, ["y"], {"axis": 3}, r"axis 3 is out of range for X \(2, 3\)"),
    "flatten negative axis": ("Flatten", {"x": z(2, 3)}, ["y"], {"axis": -1}, r"axis -1 is out of range"),
    "dropout training": ("Dropout", {"x": X4}, ["y"], {"ratio": 0.5}, r"training mode \(is_test = 0\) is not supported"),
    "dropout ratio": ("Dropout", {"x": X4}, ["y"], {"ratio": 1.0, "is_test": 1}, r"ratio 1 is outside \[0, 1\)"),
    "dropout mask over input": ("Dropout", {"x": X4}, ["y", "x"], {"is_test": 1}, r"cannot be input 0 in place"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_bad_input_raises_naming_operator_and_mismatch(case):
    op_type, inputs, outputs, args, pattern = CASES[case]
    ws = kestrom_testing.Workspace()
    for name, array in inputs.items():
        ws.feed_blob(name, array)
    op = operator_def(op_type, list(inputs), outputs, **args)
    with pytest.raises(RuntimeError) as err:
        ws.run_net_once(plain_net("bad", [op]).SerializeToString())
    message = str(err.value)
    assert re.search(pattern, message), message
    # Checks name their operator; type checks of the tensor get its description.
    assert f"{op_type}:" in message or f'type: "{op_type}"' in message, message
    # The workspace stays usable after the failure.
    ws.feed_blob("after", z(1))
    assert ws.has_blob("after")
