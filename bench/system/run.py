#!/usr/bin/python3
"""Whole-system benchmark on the reference network, batch 1, one thread count for all.

Measures Kestrom_CPU, PyTorch eager (the twin), PyTorch frozen and optimised for
inference, and ONNX Runtime (npm onnxruntime-node, installed here on first use)
and prints one table: construction time, peak resident memory during
construction, latency median and 90th percentile, accuracy against PyTorch
eager, and every figure as a ratio Kestrom_CPU / peer. Every system is
constructed in a fresh process of its own.

    /usr/bin/python3 bench/system/run.py [--build build] [--threads N] [--calls 200]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
INPUT_SHAPE = (1, 3, 112, 112)
# Relative error that the twin comparison of the reference network accepts
# (tests/networks/test_twin.py).
TWIN_TOLERANCE = 3e-5


def status_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


# ---------------------------------------------------------------------------
# Workers: each runs in its own process and writes a JSON result file.

def time_calls(call, warmup, calls):
    first = None
    for _ in range(warmup):
        out = call()
        if first is None:
            first = out
    latencies = []
    for _ in range(calls):
        t = time.perf_counter()
        out = call()
        latencies.append(time.perf_counter() - t)
    return (first if first is not None else out), latencies


def worker_kestrom(args, image):
    sys.path.insert(0, str(Path(args.build) / "python"))
    import Kestrom_CPU

    rss_before = status_kib("VmRSS")
    t = time.perf_counter()
    predictor = Kestrom_CPU.Predictor()
    construction = time.perf_counter() - t
    peak = status_kib("VmHWM")
    output, latencies = time_calls(lambda: predictor.submit(image), args.warmup, args.calls)
    return construction, rss_before, peak, output, latencies


def worker_torch(args, image, frozen):
    import torch
    torch.set_num_threads(args.threads)
    sys.path.insert(0, str(ROOT / "tests" / "networks"))
    from twin import build_twin

    x = torch.from_numpy(image)
    rss_before = status_kib("VmRSS")
    t = time.perf_counter()
    model = build_twin(Path(args.build) / "networks" / "init_net.pb")
    if frozen:
        # The twin is plain feed-forward code: tracing captures all of it.
        traced = torch.jit.trace(model, x)
        model = torch.jit.optimize_for_inference(torch.jit.freeze(traced))
    construction = time.perf_counter() - t
    peak = status_kib("VmHWM")

    def call():
        with torch.inference_mode():
            return model(x).numpy()
    output, latencies = time_calls(call, args.warmup, args.calls)
    return construction, rss_before, peak, output, latencies


def run_worker(args):
    image = np.load(args.input)
    if args.worker == "kestrom":
        result = worker_kestrom(args, image)
    else:
        result = worker_torch(args, image, frozen=args.worker == "jit")
    construction, rss_before, peak, output, latencies = result
    np.save(args.output, np.asarray(output, dtype=np.float32))
    Path(args.result).write_text(json.dumps({
        "construction_s": construction, "rss_before_kib": rss_before, "peak_rss_kib": peak,
        "latencies_s": latencies}))


# ---------------------------------------------------------------------------
# The driver.

def export_onnx(build, work):
    """The twin as an ONNX file, remade when the initialisation net is newer."""
    init_net = Path(build) / "networks" / "init_net.pb"
    model_path = work / "reference.onnx"
    if model_path.exists() and model_path.stat().st_mtime >= init_net.stat().st_mtime:
        return model_path
    code = f"""
import sys, torch
sys.path.insert(0, {str(ROOT / 'tests' / 'networks')!r})
from twin import build_twin
model = build_twin({str(init_net)!r})
torch.onnx.export(model, torch.zeros{INPUT_SHAPE}, {str(model_path) + '.tmp'!r}, opset_version=13,
                  input_names=['input'], output_names=['output'], do_constant_folding=True)
"""
    subprocess.run([sys.executable, "-c", code], check=True)
    os.replace(str(model_path) + ".tmp", model_path)
    return model_path


def ensure_onnxruntime(work):
    modules = work / "node" / "node_modules"
    if not (modules / "onnxruntime-node").is_dir():
        (work / "node").mkdir(parents=True, exist_ok=True)
        subprocess.run(["npm", "install", "--ignore-scripts", "--no-audit", "--no-fund",
                        "--prefix", str(work / "node"), "onnxruntime-node"], check=True)
    return modules


def thread_env(threads):
    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = str(threads)
    return env


def measure(name, command, env, result_path, output_path, load_output):
    print(f"  {name} ...", file=sys.stderr, flush=True)
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL)
    result = json.loads(Path(result_path).read_text())
    lat = np.array(result["latencies_s"]) * 1e3
    return {
        "name": name,
        "construction_s": result["construction_s"],
        "peak_mib": result["peak_rss_kib"] / 1024,
        "construction_mib": (result["peak_rss_kib"] - result["rss_before_kib"]) / 1024,
        "median_ms": float(np.median(lat)),
        "p90_ms": float(np.percentile(lat, 90)),
        "output": load_output(output_path),
    }


def print_table(rows, threads, calls):
    reference = next(r for r in rows if r["name"] == "PyTorch eager")["output"].astype(np.float64)
    scale = float(np.max(np.abs(reference)))
    for r in rows:
        out = r["output"].astype(np.float64).reshape(reference.shape)
        r["rel_err"] = float(np.max(np.abs(out - reference))) / scale
    ours = rows[0]
    figures = [("construction_s", "construct s", "{:.3f}"), ("peak_mib", "peak RSS MiB", "{:.0f}"),
               ("construction_mib", "+RSS constr. MiB", "{:.0f}"), ("median_ms", "median ms", "{:.2f}"),
               ("p90_ms", "p90 ms", "{:.2f}")]
    head = f"{'system':<28}" + "".join(f"{label:>18}" for _, label, _ in figures) + f"{'max|d|/max|ref|':>18}"
    print(f"\nReference network, batch 1, {threads} threads, {calls} timed calls after warm-up\n")
    print(head)
    for r in rows:
        print(f"{r['name']:<28}" + "".join(f"{fmt.format(r[key]):>18}" for key, _, fmt in figures)
              + f"{r['rel_err']:>18.2e}")
    print("\nRatio Kestrom_CPU / peer (below 1: Kestrom_CPU is faster or smaller)\n")
    print(f"{'peer':<28}" + "".join(f"{label:>18}" for _, label, _ in figures))
    for r in rows[1:]:
        print(f"{r['name']:<28}" + "".join(f"{ours[key] / r[key]:>18.3f}" for key, _, _ in figures))
    by_name = {r["name"]: r for r in rows}
    ort, jit = by_name.get("ONNX Runtime"), by_name.get("PyTorch frozen+optimised")
    checks = []
    if ort:
        checks += [("submit median <= 1.0 x ONNX Runtime", ours["median_ms"] / ort["median_ms"] <= 1.0),
                   ("construction <= 1.0 x ONNX Runtime session", ours["construction_s"] / ort["construction_s"] <= 1.0),
                   ("construction memory <= 1.5 x ONNX Runtime", ours["construction_mib"] / ort["construction_mib"] <= 1.5)]
    if jit:
        checks.append(("submit median <= 0.6 x frozen PyTorch", ours["median_ms"] / jit["median_ms"] <= 0.6))
    checks.append((f"accuracy within {TWIN_TOLERANCE:g}", ours["rel_err"] <= TWIN_TOLERANCE))
    print("\nBar")
    for text, ok in checks:
        print(f"  {'met    ' if ok else 'NOT MET'}  {text}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("KESTROM_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--warmup", type=int, default=10)
    parser.add_argument("--skip", action="append", default=[], choices=["jit", "ort"],
                        help="leave a peer out (repeatable)")
    parser.add_argument("--worker", choices=["kestrom", "eager", "jit"], help=argparse.SUPPRESS)
    parser.add_argument("--input", help=argparse.SUPPRESS)
    parser.add_argument("--output", help=argparse.SUPPRESS)
    parser.add_argument("--result", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.calls < 100:
        parser.error("--calls must be at least 100")
    if args.worker:
        run_worker(args)
        return

    build = Path(args.build).resolve()
    work = build / "bench-system"
    work.mkdir(parents=True, exist_ok=True)
    env = thread_env(args.threads)
    with tempfile.TemporaryDirectory(dir=work) as tmp:
        tmp = Path(tmp)
        image = np.random.default_rng(2024).standard_normal(INPUT_SHAPE).astype(np.float32)
        np.save(tmp / "input.npy", image)
        image.tofile(tmp / "input.f32")
        common = ["--build", str(build), "--threads", str(args.threads), "--calls", str(args.calls),
                  "--warmup", str(args.warmup), "--input", str(tmp / "input.npy")]

        def python_peer(name, worker):
            out, res = tmp / f"{worker}.npy", tmp / f"{worker}.json"
            cmd = [sys.executable, __file__, "--worker", worker, "--output", str(out), "--result", str(res)] + common
            return measure(name, cmd, env, res, out, np.load)

        rows = [python_peer("Kestrom_CPU", "kestrom")]
        rows.append(python_peer("PyTorch eager", "eager"))
        if "jit" not in args.skip:
            rows.append(python_peer("PyTorch frozen+optimised", "jit"))
        if "ort" not in args.skip:
            model = export_onnx(build, work)
            modules = ensure_onnxruntime(work)
            out, res = tmp / "ort.f32", tmp / "ort.json"
            cmd = ["node", str(HERE / "ort_runner.js"), str(modules), str(model), str(tmp / "input.f32"),
                   ",".join(map(str, INPUT_SHAPE)), str(args.threads), str(args.warmup), str(args.calls),
                   str(out), str(res)]
            rows.append(measure("ONNX Runtime", cmd, env, res, out, lambda p: np.fromfile(p, dtype=np.float32)))
    print_table(rows, args.threads, args.calls)


if __name__ == "__main__":
    main()
