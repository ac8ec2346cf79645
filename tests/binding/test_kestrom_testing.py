"""The test binding: blobs in and out, nets created and run, errors surfaced."""
import numpy as np
import pytest

from kestrom_binding import caffe2_pb2, kestrom_testing, net_def, operator_def


@pytest.mark.parametrize("dtype", [np.float32, np.int32, np.int64])
@pytest.mark.parametrize("shape", [(), (0,), (5,), (2, 3, 4)])
def test_feed_fetch_round_trip(dtype, shape):
    ws = kestrom_testing.Workspace()
    x = (np.arange(int(np.prod(shape))) * 3 - 7).astype(dtype).reshape(shape)
    ws.feed_blob("x", x)
    y = ws.fetch_blob("x")
    assert y.dtype == dtype and y.shape == shape
    np.testing.assert_array_equal(y, x)
    assert ws.has_blob("x") and ws.blobs() == ["x"]


def test_feed_copies_strided_arrays_in_row_major_order():
    ws = kestrom_testing.Workspace()
    base = np.arange(48, dtype=np.float32).reshape(4, 12)
    for view in (base.T, base[::-1, ::3], np.asfortranarray(base)):
        ws.feed_blob("v", view)
        np.testing.assert_array_equal(ws.fetch_blob("v"), view)
    # Later changes to the source do not reach the blob, nor back.
    ws.feed_blob("v", base)
    base[0, 0] = 99
    fetched = ws.fetch_blob("v")
    assert fetched[0, 0] == 0
    fetched[1, 1] = -1
    assert ws.fetch_blob("v")[1, 1] == 13


@pytest.mark.parametrize("array", [np.zeros(3, np.float64), np.zeros(3, np.uint8),
                                   np.zeros(3, np.dtype(">f4")), np.zeros(3, bool)])
def test_feed_refuses_other_element_types(array):
    with pytest.raises(TypeError, match="float32, int32 or int64"):
        kestrom_testing.Workspace().feed_blob("x", array)


@pytest.mark.parametrize("dtype_code, value, expected", [
    (caffe2_pb2.TensorProto.BOOL, 1, np.ones((2, 2), bool)),
    (caffe2_pb2.TensorProto.INT64, 7, np.full((2, 2), 7, np.int64)),
    (caffe2_pb2.TensorProto.FLOAT, 0.5, np.full((2, 2), 0.5, np.float32)),
])
def test_run_net_once_and_fetch_of_each_type(dtype_code, value, expected):
    ws = kestrom_testing.Workspace()
    op = operator_def("ConstantFill", [], ["y"], shape=[2, 2], dtype=dtype_code, value=value)
    assert ws.run_net_once(net_def("fill", [op]).SerializeToString()) is True
    y = ws.fetch_blob("y")
    assert y.dtype == expected.dtype
    np.testing.assert_array_equal(y, expected)


def test_create_and_run_net_reads_fed_inputs_every_run():
    ws = kestrom_testing.Workspace()
    ws.feed_blob("x", np.zeros((2, 2), np.float32))
    # ConstantFill with an input takes that input's shape.
    op = operator_def("ConstantFill", ["x"], ["y"], value=2.0)
    name = ws.create_net(net_def("shape_of_x", [op], external_input=["x"]).SerializeToString())
    assert name == "shape_of_x"
    assert ws.run_net(name) is True
    assert ws.fetch_blob("y").shape == (2, 2)
    ws.feed_blob("x", np.zeros((3,), np.float32))
    assert ws.run_net(name) is True
    np.testing.assert_array_equal(ws.fetch_blob("y"), np.full(3, 2.0, np.float32))


def test_create_net_refusals_and_overwrite():
    ws = kestrom_testing.Workspace()
    net = net_def("n", [operator_def("ConstantFill", [], ["y"], shape=[1])]).SerializeToString()
    assert ws.create_net(net) == "n"
    with pytest.raises(RuntimeError, match="refuse to overwrite"):
        ws.create_net(net)
    assert ws.create_net(net, overwrite=True) == "n"
    with pytest.raises(RuntimeError, match="should have a name"):
        ws.create_net(net_def("", []).SerializeToString())
    unknown_type = net_def("t", [])
    unknown_type.type = "no_such_net_type"
    with pytest.raises(RuntimeError, match="Could not create net t"):
        ws.create_net(unknown_type.SerializeToString())
    assert ws.run_net("never_created") is False


def test_enforce_not_met_becomes_runtime_error_with_its_message():
    ws = kestrom_testing.Workspace()
    op = operator_def("GivenTensorFill", [], ["y"], shape=[3], values=[1.0, 2.0])
    with pytest.raises(RuntimeError, match=r"holds 2 values, but the shape needs 3.*GivenTensorFill"):
        ws.run_net_once(net_def("bad", [op]).SerializeToString())


def test_bytes_that_are_no_net_and_blobs_that_cannot_be_fetched():
    ws = kestrom_testing.Workspace()
    with pytest.raises(ValueError, match="not a serialized NetDef"):
        ws.run_net_once(b"\xff\xff\xff")
    with pytest.raises(KeyError, match="missing"):
        ws.fetch_blob("missing")
    # Output blobs exist, still empty, once the net is created.
    bad = net_def("n", [operator_def("GivenTensorFill", [], ["empty"], shape=[1], values=[])])
    ws.create_net(bad.SerializeToString())
    with pytest.raises(TypeError, match="not a CPU tensor"):
        ws.fetch_blob("empty")
