"""PyTorch twin of the reference network, with its weights read from init_net.pb.

The twin knows the architecture on its own and takes nothing but the parameter
values from the file, which it reads with a small protobuf wire-format reader
of its own, so that it shares no code with the runtime it checks.

    from twin import build_twin
    model = build_twin("build/networks/init_net.pb")   # float32, eval mode
    output = model(torch.from_numpy(image))             # (1, 512)
"""
from collections import OrderedDict
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import torch
from torch import nn

INPUT_SHAPE = (1, 3, 112, 112)
STAGES = ((64, 3), (128, 4), (256, 6), (512, 3))
EMBEDDING = 512
EPSILON = 1e-5

# ---------------------------------------------------------------------------
# Wire format: just enough of caffe2's NetDef schema to read the generated
# nets back. Repeated numbers come unpacked, as the schema (proto2) writes
# them; a packed field is not read, and a fill without values is refused.

_VARINT, _FIXED64, _LEN, _FIXED32 = 0, 1, 2, 5
_FLOAT_RECORD_TAG = (5 << 3) | _FIXED32  # one unpacked value of Argument.floats


@dataclass
class Argument:
    name: str = ""
    f: float = None
    i: int = None
    s: bytes = None
    floats: np.ndarray = None
    ints: list = field(default_factory=list)


@dataclass
class Operator:
    type: str = ""
    name: str = ""
    inputs: list = field(default_factory=list)
    outputs: list = field(default_factory=list)
    args: dict = field(default_factory=dict)


@dataclass
class Net:
    name: str = ""
    type: str = ""
    ops: list = field(default_factory=list)
    external_input: list = field(default_factory=list)
    external_output: list = field(default_factory=list)


def _varint(buf, pos):
    result = shift = 0
    while True:
        if pos >= len(buf):
            raise ValueError("truncated varint")
        byte = buf[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        if byte < 0x80:
            return result, pos
        shift += 7
        if shift > 63:
            raise ValueError("varint too long")


def _fields(buf, start, end):
    """Yields (number, wire type, value or (begin, end) of a LEN field, position)."""
    pos = start
    while pos < end:
        key, pos = _varint(buf, pos)
        number, wire = key >> 3, key & 7
        if wire == _VARINT:
            value, pos = _varint(buf, pos)
        elif wire == _FIXED64:
            value, pos = bytes(buf[pos:pos + 8]), pos + 8
        elif wire == _FIXED32:
            value, pos = bytes(buf[pos:pos + 4]), pos + 4
        elif wire == _LEN:
            length, pos = _varint(buf, pos)
            value, pos = (pos, pos + length), pos + length
        else:
            raise ValueError(f"unsupported wire type {wire}")
        if pos > end:
            raise ValueError("field runs past the end of its message")
        yield number, wire, value, pos


def _float_run(buf, pos, end):
    """Length of the run of unpacked float records that starts at pos."""
    count = (end - pos) // 5
    records = np.frombuffer(buf, dtype=np.uint8, count=5 * count, offset=pos).reshape(count, 5)
    mismatch = np.flatnonzero(records[:, 0] != _FLOAT_RECORD_TAG)
    return int(mismatch[0]) if mismatch.size else count, records


def _argument(buf, start, end):
    arg = Argument()
    floats = []
    pos = start
    while pos < end:
        if buf[pos] == _FLOAT_RECORD_TAG:
            # Unpacked repeated floats come as 5-byte records; take the whole
            # run at once instead of field by field.
            run, records = _float_run(buf, pos, end)
            floats.append(records[:run, 1:].copy().view("<f4").reshape(-1))
            pos += 5 * run
            continue
        number, wire, value, pos = next(_fields(buf, pos, end))
        if number == 1 and wire == _LEN:
            arg.name = bytes(buf[value[0]:value[1]]).decode()
        elif number == 2 and wire == _FIXED32:
            arg.f = float(np.frombuffer(value, dtype="<f4")[0])
        elif number == 3 and wire == _VARINT:
            arg.i = value - (1 << 64) if value >= 1 << 63 else value
        elif number == 4 and wire == _LEN:
            arg.s = bytes(buf[value[0]:value[1]])
        elif number == 6 and wire == _VARINT:
            arg.ints.append(value - (1 << 64) if value >= 1 << 63 else value)
    if floats:
        arg.floats = np.concatenate(floats).astype(np.float32, copy=False)
    return arg


def _operator(buf, start, end):
    op = Operator()
    for number, wire, value, _ in _fields(buf, start, end):
        if wire != _LEN:
            continue
        text = lambda: bytes(buf[value[0]:value[1]]).decode()  # noqa: E731
        if number == 1:
            op.inputs.append(text())
        elif number == 2:
            op.outputs.append(text())
        elif number == 3:
            op.name = text()
        elif number == 4:
            op.type = text()
        elif number == 5:
            arg = _argument(buf, *value)
            op.args[arg.name] = arg
    return op


def parse_net(data):
    """Parses a serialized NetDef (bytes) into a Net."""
    buf = memoryview(data)
    net = Net()
    for number, wire, value, _ in _fields(buf, 0, len(buf)):
        if wire != _LEN:
            continue
        text = lambda: bytes(buf[value[0]:value[1]]).decode()  # noqa: E731
        if number == 1:
            net.name = text()
        elif number == 2:
            net.ops.append(_operator(buf, *value))
        elif number == 3:
            net.type = text()
        elif number == 7:
            net.external_input.append(text())
        elif number == 8:
            net.external_output.append(text())
    return net


def read_net(path):
    return parse_net(Path(path).read_bytes())


def init_net_tensors(net):
    """The tensors that an initialisation net's GivenTensorFill operators make."""
    tensors = {}
    for op in net.ops:
        if op.type != "GivenTensorFill":
            continue
        shape = tuple(op.args["shape"].ints)
        values = op.args["values"].floats
        if values is None or values.size != int(np.prod(shape)):
            raise ValueError(f"{op.outputs[0]}: values do not fill shape {shape}")
        tensors[op.outputs[0]] = values.reshape(shape)
    return tensors


# ---------------------------------------------------------------------------
# The network.

class Stem(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 64, 3, 1, 1, bias=False)
        self.bn = nn.BatchNorm2d(64, eps=EPSILON)
        self.prelu = nn.PReLU(64)

    def forward(self, x):
        return self.prelu(self.bn(self.conv(x)))


class Unit(nn.Module):
    def __init__(self, c_in, c, stride):
        super().__init__()
        self.bn1 = nn.BatchNorm2d(c_in, eps=EPSILON)
        self.conv1 = nn.Conv2d(c_in, c, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(c, eps=EPSILON)
        self.prelu = nn.PReLU(c)
        self.conv2 = nn.Conv2d(c, c, 3, stride, 1, bias=False)
        self.bn3 = nn.BatchNorm2d(c, eps=EPSILON)
        if c_in != c or stride != 1:
            self.shortcut = nn.Sequential(OrderedDict(
                conv=nn.Conv2d(c_in, c, 1, stride, 0, bias=False),
                bn=nn.BatchNorm2d(c, eps=EPSILON)))
        else:
            self.shortcut = nn.Identity()

    def forward(self, x):
        body = self.bn3(self.conv2(self.prelu(self.bn2(self.conv1(self.bn1(x))))))
        return body + self.shortcut(x)


class Head(nn.Module):
    def __init__(self, channels, size):
        super().__init__()
        self.bn = nn.BatchNorm2d(channels, eps=EPSILON)
        self.dropout = nn.Dropout(0.4)
        self.flatten = nn.Flatten(1)
        self.fc = nn.Linear(channels * size * size, EMBEDDING)
        self.out_bn = nn.BatchNorm1d(EMBEDDING, eps=EPSILON)

    def forward(self, x):
        return self.out_bn(self.fc(self.flatten(self.dropout(self.bn(x)))))


class ReferenceNetwork(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = Stem()
        c_in, size = 64, INPUT_SHAPE[2]
        for index, (width, units) in enumerate(STAGES, start=1):
            stage = OrderedDict()
            for u in range(units):
                stride = 2 if u == 0 else 1
                stage[f"unit{u}"] = Unit(c_in, width, stride)
                c_in = width
                size = (size + 1) // 2 if stride == 2 else size
            setattr(self, f"stage{index}", nn.Sequential(stage))
        self.head = Head(c_in, size)

    def forward(self, x):
        x = self.stem(x)
        for index in range(1, len(STAGES) + 1):
            x = getattr(self, f"stage{index}")(x)
        return self.head(x)


# Blob suffix of each parameter, by layer kind. A layer at module path
# "stage1.unit0.conv1" has its blobs under "stage1/unit0/conv1_<suffix>".
_SUFFIXES = (
    (nn.Conv2d, {"weight": "w"}),
    (nn.Linear, {"weight": "w", "bias": "b"}),
    (nn.modules.batchnorm._BatchNorm,
     {"weight": "scale", "bias": "bias", "running_mean": "mean", "running_var": "var"}),
    (nn.PReLU, {"weight": "slope"}),
)


def blob_names(model):
    """Maps each state-dict key of the twin to the blob that holds it."""
    names = {}
    for path, module in model.named_modules():
        for kind, suffixes in _SUFFIXES:
            if isinstance(module, kind):
                for key, suffix in suffixes.items():
                    names[f"{path}.{key}"] = path.replace(".", "/") + "_" + suffix
    return names


def build_twin(init_net_path, dtype=torch.float32):
    """The twin in eval mode, every parameter taken from the initialisation net.

    Fails when a parameter is missing or misshapen, or when the net fills a
    blob that the twin has no use for.
    """
    tensors = init_net_tensors(read_net(init_net_path))
    model = ReferenceNetwork()
    state = model.state_dict()
    names = blob_names(model)
    for key, blob in names.items():
        if blob not in tensors:
            raise KeyError(f"the initialisation net has no blob {blob!r} for {key}")
        if tuple(tensors[blob].shape) != tuple(state[key].shape):
            raise ValueError(f"{blob}: shape {tensors[blob].shape}, the twin needs {tuple(state[key].shape)}")
        state[key] = torch.from_numpy(tensors[blob])
    unused = set(tensors) - set(names.values())
    if unused:
        raise ValueError(f"the initialisation net fills blobs the twin does not use: {sorted(unused)}")
    model.load_state_dict(state, strict=True)
    return model.to(dtype).eval()
