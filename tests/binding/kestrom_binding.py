"""The test-only binding of the build under test, and helpers to build nets.

Tests elsewhere reach it with
    sys.path.insert(0, <tests>/binding); from kestrom_binding import kestrom_testing, caffe2_pb2
The build is $KESTROM_BUILD_DIR (default: <repository>/build).
"""
import os
import sys

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("KESTROM_BUILD_DIR", os.path.join(_ROOT, "build"))
TESTING_DIR = os.path.join(BUILD_DIR, "python-testing")

if TESTING_DIR not in sys.path:
    sys.path.insert(0, TESTING_DIR)
try:
    import kestrom_testing  # noqa: E402
    from kestrom_testing_pb import caffe2_pb2  # noqa: E402
except ImportError as err:
    raise ImportError(f"The test binding is not built in {TESTING_DIR} "
                      f"(target kestrom_testing): {err}") from err


def argument(name, value):
    """An Argument of the field that caffe2 reads for a value of this Python type."""
    arg = caffe2_pb2.Argument(name=name)
    if isinstance(value, (bool, int)):
        arg.i = int(value)
    elif isinstance(value, float):
        arg.f = value
    elif isinstance(value, str):
        arg.s = value.encode()
    elif isinstance(value, bytes):
        arg.s = value
    elif isinstance(value, (list, tuple)):
        if all(isinstance(v, (bool, int)) for v in value):
            arg.ints.extend(int(v) for v in value)
        elif all(isinstance(v, (int, float)) for v in value):
            arg.floats.extend(float(v) for v in value)
        elif all(isinstance(v, (str, bytes)) for v in value):
            arg.strings.extend(v.encode() if isinstance(v, str) else v for v in value)
        else:
            raise TypeError(f"argument {name}: mixed list {value!r}")
    else:
        raise TypeError(f"argument {name}: no Argument field for {type(value).__name__}")
    return arg


def operator_def(op_type, inputs, outputs, name="", engine="", **args):
    op = caffe2_pb2.OperatorDef(type=op_type, input=list(inputs), output=list(outputs),
                                name=name, engine=engine)
    op.arg.extend(argument(k, v) for k, v in args.items())
    return op


def net_def(name, ops, external_input=(), external_output=(), **args):
    """A NetDef; keyword arguments become net arguments."""
    net = caffe2_pb2.NetDef(name=name, external_input=list(external_input),
                            external_output=list(external_output))
    net.op.extend(ops)
    net.arg.extend(argument(k, v) for k, v in args.items())
    return net


def run_operator(op, inputs, ws=None):
    """Feeds inputs (name -> array) into ws (a new workspace unless given), runs
    op once and returns the workspace."""
    ws = ws if ws is not None else kestrom_testing.Workspace()
    for name, array in inputs.items():
        ws.feed_blob(name, array)
    if not ws.run_net_once(net_def("one_op", [op]).SerializeToString()):
        raise RuntimeError(f"{op.type} reported failure")
    return ws
