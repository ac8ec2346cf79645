"""The generated reference network, run by our runtime, against its PyTorch twin.

Tolerance: the largest absolute difference in blob "324", relative to the
largest magnitude of the reference output, must stay within TOLERANCE. Both
sides compute in float32 through ~40 layers of convolutions (sums of up to
4,608 products), batch norms and a 25,088-term inner product, in different
summation orders and with different kernels, so their outputs differ by
rounding alone. Measured on these inputs: our runtime 1.0e-6 to 1.7e-6 from a
float64 run of the twin, the float32 twin 3.5e-6 to 4.3e-6 from it, and the two
float32 outputs 3.6e-6 to 4.9e-6 apart. 3e-5 leaves a factor of 6 for other
kernels and thread counts, and still catches the smallest fault tried: every
batch-norm epsilon 0 in place of 1e-5 moves the output by 7.5e-5 (1e-4 in
place of 1e-5: 6.5e-4; a wrong weight, stride or wiring: far more).
"""
import os
import sys
from pathlib import Path

import numpy as np
import pytest
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
from twin import INPUT_SHAPE, build_twin, read_net  # noqa: E402

TOLERANCE = 3e-5

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KESTROM_BUILD_DIR", ROOT / "build"))
INIT_NET = BUILD / "networks" / "init_net.pb"
PREDICT_NET = BUILD / "networks" / "predict_net.pb"


def inputs():
    rng = np.random.default_rng(20240611)
    return {
        "normal-0": rng.standard_normal(INPUT_SHAPE, dtype=np.float32),
        "normal-1": rng.standard_normal(INPUT_SHAPE, dtype=np.float32),
        "image-like": rng.random(INPUT_SHAPE, dtype=np.float32),
        "large": 4 * rng.standard_normal(INPUT_SHAPE, dtype=np.float32),
        "zeros": np.zeros(INPUT_SHAPE, dtype=np.float32),
    }


def relative_error(actual, reference):
    return float(np.max(np.abs(actual.astype(np.float64) - reference)) / np.max(np.abs(reference)))


@pytest.fixture(scope="module")
def twin():
    assert INIT_NET.is_file(), f"{INIT_NET} is missing: build the target kestrom_networks"
    return build_twin(INIT_NET)


def run_twin(model, x):
    with torch.no_grad():
        return model(torch.from_numpy(x).to(next(model.parameters()).dtype)).numpy()


@pytest.fixture(scope="module")
def runtime():
    """A workspace of our runtime holding the initialised network."""
    binding = BUILD / "python-testing"
    assert list(binding.glob("kestrom_testing*.so")), f"the test-only binding is not built in {binding}"
    sys.path.insert(0, str(binding))
    import kestrom_testing

    ws = kestrom_testing.Workspace()
    assert ws.run_net_once(INIT_NET.read_bytes())
    name = ws.create_net(PREDICT_NET.read_bytes())
    assert name == read_net(PREDICT_NET).name

    def predict(x):
        ws.feed_blob("1", x)
        assert ws.run_net(name)
        return ws.fetch_blob("324")

    return predict


def test_twin_takes_every_parameter_from_the_init_net(twin):
    # build_twin is strict both ways; here only the total remains to check.
    assert sum(t.numel() for t in twin.state_dict().values() if t.is_floating_point()) == 34_165_184


def test_activations_stay_of_order_one(twin):
    rms = {}

    def record(name):
        def hook(module, args, output):
            rms[name] = float(output.pow(2).mean().sqrt())
        return hook

    leaves = [(n, m) for n, m in twin.named_modules() if not list(m.children())]
    handles = [m.register_forward_hook(record(n)) for n, m in leaves]
    try:
        for label, x in inputs().items():
            if label == "zeros":
                continue
            rms.clear()
            output = run_twin(twin, x)
            assert np.isfinite(output).all(), label
            assert len(rms) == len(leaves)
            outliers = {n: r for n, r in rms.items() if not 0.1 <= r <= 10}
            assert not outliers, f"{label}: activations out of order 1: {outliers}"
    finally:
        for h in handles:
            h.remove()


def test_outputs_depend_on_the_input(twin):
    outputs = [run_twin(twin, x) for x in inputs().values()]
    for i in range(len(outputs)):
        for j in range(i):
            assert relative_error(outputs[i], outputs[j].astype(np.float64)) > 100 * TOLERANCE


@pytest.mark.parametrize("label", list(inputs()))
def test_runtime_matches_twin(label, runtime, twin):
    x = inputs()[label]
    ours = runtime(x)
    assert ours.dtype == np.float32
    assert ours.shape == (1, 512)
    assert np.isfinite(ours).all()
    assert relative_error(ours, run_twin(twin, x).astype(np.float64)) <= TOLERANCE
