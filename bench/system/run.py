#!/usr/bin/python3
"""Whole-system benchmark on the reference network, batch 1, one thread count for all.

Measures Kestrom_CPU, PyTorch eager (the twin), PyTorch frozen and optimised for
inference, and ONNX Runtime (npm onnxruntime-node, installed here on first use)
and prints one table: construction time, peak resident memory during
construction, latency median and 90th percentile, accuracy against PyTorch
eager, and every figure as a ratio Kestrom_CPU / peer. Every system is
constructed in a fresh process of its own, one after the other; their calls
are then timed in interleaved rounds, so that load from elsewhere falls on all
of them alike. The load average is printed with the table: OpenMP-based
systems (Kestrom_CPU, PyTorch) slow down far more than ONNX Runtime when
other processes keep the cores busy, so compare figures from a quiet machine.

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
# Workers: each constructs its system in a process of its own, reports the
# construction figures, then times calls on request, so that the driver can
# interleave the systems' calls: load from elsewhere on a shared machine then
# falls on all of them alike. Requests come on one pipe, answers go back on
# another, one JSON line each (standard output belongs to the system).

def serve(args, construct, run):
    """construct() -> figures; run() -> output array. Serves "run N" and "quit"."""
    requests = os.fdopen(args.requests, "r")
    answers = os.fdopen(args.answers, "w")
    answers.write(json.dumps(construct()) + "\n")
    answers.flush()
    first = None
    for line in requests:
        command = line.split()
        if command[0] == "quit":
            break
        latencies = []
        for _ in range(int(command[1])):
            t = time.perf_counter()
            out = run()
            latencies.append(time.perf_counter() - t)
            if first is None:
                first = out
        answers.write(json.dumps({"latencies_s": latencies}) + "\n")
        answers.flush()
    np.save(args.output, np.asarray(first, dtype=np.float32))


def construction(make):
    rss_before = status_kib("VmRSS")
    t = time.perf_counter()
    system = make()
    seconds = time.perf_counter() - t
    return system, {"construction_s": seconds, "rss_before_kib": rss_before, "peak_rss_kib": status_kib("VmHWM")}


def run_worker(args):
    image = np.load(args.input)
    state = {}
    if args.worker == "kestrom":
        sys.path.insert(0, str(Path(args.build) / "python"))
        import Kestrom_CPU

        def construct():
            state["predictor"], figures = construction(Kestrom_CPU.Predictor)
            return figures

        def run():
            return state["predictor"].submit(image)
    else:
        import torch
        torch.set_num_threads(args.threads)
        sys.path.insert(0, str(ROOT / "tests" / "networks"))
        from twin import build_twin
        x = torch.from_numpy(image)

        def make():
            model = build_twin(Path(args.build) / "networks" / "init_net.pb")
            if args.worker == "jit":
                # The twin is plain feed-forward code: tracing captures all of it.
                model = torch.jit.optimize_for_inference(torch.jit.freeze(torch.jit.trace(model, x)))
            return model

        def construct():
            state["model"], figures = construction(make)
            return figures

        def run():
            with torch.inference_mode():
                return state["model"](x).numpy()
    serve(args, construct, run)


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


class Peer:
    """A system in its worker process, constructed when made."""

    def __init__(self, name, command, env, output_path, load_output):
        print(f"  constructing {name} ...", file=sys.stderr, flush=True)
        request_read, self.request_write = os.pipe()
        self.answer_read, answer_write = os.pipe()
        command = [str(c).format(requests=request_read, answers=answer_write) for c in command]
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                        pass_fds=(request_read, answer_write))
        os.close(request_read)
        os.close(answer_write)
        self.requests = os.fdopen(self.request_write, "w")
        self.answers = os.fdopen(self.answer_read, "r")
        self.name, self.output_path, self.load_output = name, output_path, load_output
        self.figures = self._answer()
        self.latencies = []

    def _answer(self):
        line = self.answers.readline()
        if not line:
            raise RuntimeError(f"{self.name}: the worker ended (exit status {self.process.wait()})")
        return json.loads(line)

    def run(self, calls, keep=True):
        self.requests.write(f"run {calls}\n")
        self.requests.flush()
        latencies = self._answer()["latencies_s"]
        if keep:
            self.latencies += latencies

    def finish(self):
        self.requests.write("quit\n")
        self.requests.close()
        if self.process.wait() != 0:
            raise RuntimeError(f"{self.name}: the worker failed")
        lat = np.array(self.latencies) * 1e3
        return {
            "name": self.name,
            "construction_s": self.figures["construction_s"],
            "peak_mib": self.figures["peak_rss_kib"] / 1024,
            "construction_mib": (self.figures["peak_rss_kib"] - self.figures["rss_before_kib"]) / 1024,
            "median_ms": float(np.median(lat)),
            "p90_ms": float(np.percentile(lat, 90)),
            "output": self.load_output(self.output_path),
        }


def print_table(rows, threads, calls, load):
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
    print(f"\nReference network, batch 1, {threads} threads, {calls} timed calls after warm-up; "
          f"load average {load[0]:.1f} before, {load[1]:.1f} after ({os.cpu_count()} processors)\n")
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
    parser.add_argument("--calls", type=int, default=200, help="timed calls per system (at least 100)")
    parser.add_argument("--warmup", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=10, help="interleaved blocks the calls are split into")
    parser.add_argument("--skip", action="append", default=[], choices=["jit", "ort"],
                        help="leave a peer out (repeatable)")
    parser.add_argument("--worker", choices=["kestrom", "eager", "jit"], help=argparse.SUPPRESS)
    parser.add_argument("--input", help=argparse.SUPPRESS)
    parser.add_argument("--output", help=argparse.SUPPRESS)
    parser.add_argument("--requests", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--answers", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        run_worker(args)
        return
    if args.calls < 100:
        parser.error("--calls must be at least 100")
    if not 1 <= args.rounds <= args.calls:
        parser.error("--rounds must be between 1 and --calls")

    build = Path(args.build).resolve()
    work = build / "bench-system"
    work.mkdir(parents=True, exist_ok=True)
    env = thread_env(args.threads)
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(dir=work) as tmp:
        tmp = Path(tmp)
        image = np.random.default_rng(2024).standard_normal(INPUT_SHAPE).astype(np.float32)
        np.save(tmp / "input.npy", image)
        image.tofile(tmp / "input.f32")
        if "ort" not in args.skip:
            model = export_onnx(build, work)
            modules = ensure_onnxruntime(work)

        def python_peer(name, worker):
            out = tmp / f"{worker}.npy"
            cmd = [sys.executable, __file__, "--worker", worker, "--build", build, "--threads", args.threads,
                   "--input", tmp / "input.npy", "--output", out, "--requests", "{requests}",
                   "--answers", "{answers}"]
            return Peer(name, cmd, env, out, np.load)

        # One construction at a time, each in a fresh process.
        peers = [python_peer("Kestrom_CPU", "kestrom"), python_peer("PyTorch eager", "eager")]
        if "jit" not in args.skip:
            peers.append(python_peer("PyTorch frozen+optimised", "jit"))
        if "ort" not in args.skip:
            out = tmp / "ort.f32"
            cmd = ["node", HERE / "ort_runner.js", modules, model, tmp / "input.f32", ",".join(map(str, INPUT_SHAPE)),
                   args.threads, out, "{requests}", "{answers}"]
            peers.append(Peer("ONNX Runtime", cmd, env, out, lambda p: np.fromfile(p, dtype=np.float32)))

        print(f"  timing {args.calls} calls each in {args.rounds} interleaved rounds ...", file=sys.stderr, flush=True)
        for peer in peers:
            peer.run(args.warmup, keep=False)
        sizes = [args.calls // args.rounds + (1 if r < args.calls % args.rounds else 0) for r in range(args.rounds)]
        for r, size in enumerate(sizes):
            # The order rotates, so that no system always follows the same one.
            for peer in peers[r % len(peers):] + peers[:r % len(peers)]:
                time.sleep(0.05)  # let the previous system's threads go idle
                peer.run(size)
        rows = [peer.finish() for peer in peers]
    print_table(rows, args.threads, args.calls, (load_before, os.getloadavg()[0]))


if __name__ == "__main__":
    main()
