#!/usr/bin/python3
"""Whole-system benchmark on the reference network, batch 1, one thread count for all.

Measures Kestrom_CPU, PyTorch eager (the twin), PyTorch frozen and optimised for
inference, and ONNX Runtime (npm onnxruntime-node, installed here on first use)
and prints one table: construction time, peak resident memory (over
construction and calls), memory added by construction, latency median and 90th
percentile, accuracy against PyTorch eager, and every figure as a ratio
Kestrom_CPU / peer, then the bars that the run can check. Every system is
constructed in a fresh process of its own, one after the other; their calls
are then timed in interleaved rounds, so that load from elsewhere falls on all
of them alike. The load average and the instruction set that oneDNN uses in
the workers are printed with the table; figures from a shared machine are
noisy, so compare ratios from one run.

--busy N keeps N processes spinning on the CPU while the calls are timed
(construction stays unloaded); PyTorch's OpenMP teams slow down most under
such load, so these runs take minutes (--skip jit shortens them).
--isa avx2 caps oneDNN (ONEDNN_MAX_CPU_ISA) and PyTorch (ATEN_CPU_CAPABILITY)
at AVX2, so that the AVX2 path is measured on an AVX-512 machine; ONNX
Runtime has no such setting and runs uncapped.

    /usr/bin/python3 bench/system/run.py [--build build] [--threads N] [--calls 200]
                                         [--busy N] [--isa avx2]
"""
import argparse
import ctypes
import json
import os
import signal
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
# dnnl_cpu_isa_t (oneapi/dnnl/dnnl_types.h, oneDNN 2.6).
ONEDNN_ISAS = {0x0: "all", 0x1: "sse41", 0x3: "avx", 0x7: "avx2", 0xf: "avx512_mic", 0x1f: "avx512_mic_4ops",
               0x27: "avx512_core", 0x67: "avx512_core_vnni", 0xe7: "avx512_core_bf16",
               0x3e7: "avx512_core_amx", 0x407: "avx2_vnni"}
ISA_CAPS = {"avx2": {"ONEDNN_MAX_CPU_ISA": "AVX2", "ATEN_CPU_CAPABILITY": "avx2"}}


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
        answers.write(json.dumps({"latencies_s": latencies, "peak_rss_kib": status_kib("VmHWM")}) + "\n")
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


def worker_env(threads, isa):
    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = str(threads)
    env.update(ISA_CAPS.get(isa, {}))
    return env


def onednn_isa(env):
    """The instruction set that oneDNN picks in a process with this environment."""
    code = "import ctypes; print(ctypes.CDLL('libdnnl.so.2').dnnl_get_effective_cpu_isa())"
    value = int(subprocess.run([sys.executable, "-c", code], env=env, check=True,
                               capture_output=True, text=True).stdout)
    return ONEDNN_ISAS.get(value, hex(value))


def _die_with_parent():
    # A spinner outlives a driver killed outright (SIGKILL skips the finally).
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class BusyLoops:
    """count processes spinning on the CPU (no memory, no I/O), in one process group of their own."""

    def __init__(self, count):
        self.count, self.group, self.processes = count, None, []

    def __enter__(self):
        try:
            for _ in range(self.count):
                self.processes.append(subprocess.Popen(
                    ["/usr/bin/python3", "-c", "while True: pass"], stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, process_group=self.group or 0, preexec_fn=_die_with_parent))
                self.group = self.group or self.processes[0].pid
            if self.count:
                time.sleep(0.5)  # past the interpreters' start-up, into the loop
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        if self.group is not None:
            try:
                os.killpg(self.group, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for process in self.processes:
            process.wait()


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
        self.peak_rss_kib = self.figures["peak_rss_kib"]

    def _answer(self):
        line = self.answers.readline()
        if not line:
            raise RuntimeError(f"{self.name}: the worker ended (exit status {self.process.wait()})")
        return json.loads(line)

    def run(self, calls, keep=True):
        self.requests.write(f"run {calls}\n")
        self.requests.flush()
        answer = self._answer()
        latencies = answer["latencies_s"]
        self.peak_rss_kib = max(self.peak_rss_kib, answer["peak_rss_kib"])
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
            "peak_mib": self.peak_rss_kib / 1024,
            "construction_mib": (self.figures["peak_rss_kib"] - self.figures["rss_before_kib"]) / 1024,
            "median_ms": float(np.median(lat)),
            "p90_ms": float(np.percentile(lat, 90)),
            "output": self.load_output(self.output_path),
        }


def print_table(rows, run):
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
    load = run["load"]
    print(f"\nReference network, batch 1, {run['threads']} threads, {run['calls']} timed calls after warm-up; "
          f"load average {load[0]:.1f} before, {load[1]:.1f} after ({os.cpu_count()} processors)")
    print(f"Busy processes spinning during the timed calls: {run['busy']} (none during construction)")
    cap = (", ".join(f"{k}={v}" for k, v in ISA_CAPS[run["isa"]].items()) + "; ONNX Runtime has no such cap"
           if run["isa"] else "no cap")
    print(f"oneDNN instruction set in the workers: {run['effective_isa']} (machine: {run['machine_isa']}; {cap})\n")
    print(head)
    for r in rows:
        print(f"{r['name']:<28}" + "".join(f"{fmt.format(r[key]):>18}" for key, _, fmt in figures)
              + f"{r['rel_err']:>18.2e}")
    print("\nRatio Kestrom_CPU / peer (below 1: Kestrom_CPU is faster or smaller)\n")
    print(f"{'peer':<28}" + "".join(f"{label:>18}" for _, label, _ in figures))
    for r in rows[1:]:
        print(f"{r['name']:<28}" + "".join(f"{ours[key] / r[key]:>18.3f}" for key, _, _ in figures))
    print_bars(ours, {r["name"]: r for r in rows}, run)


def avx512(isa):
    return isa.startswith("avx512")


def avx2(isa):
    return isa in ("avx2", "avx2_vnni")


def print_bars(ours, by_name, run):
    """The bars of issues 11 and 12 that this run can check, each with its measured figure."""
    ort, jit = by_name.get("ONNX Runtime"), by_name.get("PyTorch frozen+optimised")
    machine, effective, busy = run["machine_isa"], run["effective_isa"], run["busy"]
    nproc = len(os.sched_getaffinity(0))
    checks, notes = [], []  # checks: (issues, text, measured, limit)

    def submit(peer, limits, text):
        if peer:
            for issue, limit in limits:
                checks.append((str(issue), f"submit median <= {limit} x {text}", ours["median_ms"] / peer["median_ms"], limit))

    if busy == 0:
        if run["load"][0] > 1.0:
            notes.append(f"load average {run['load'][0]:.1f} before the run: the idle bars want a quiet machine")
        if avx2(machine):
            submit(ort, [(11, 1.0), (12, 0.8)], "ONNX Runtime's (AVX2 machine, idle)")
            submit(jit, [(11, 0.75), (12, 0.6)], "frozen PyTorch's (AVX2 machine, idle)")
        elif avx512(machine) and avx512(effective):
            submit(ort, [(11, 0.65), (12, 0.5)], "ONNX Runtime's (AVX-512 machine, idle)")
        elif avx512(machine) and avx2(effective):
            submit(jit, [(11, 0.75), (12, 0.6)], "frozen PyTorch's, both capped at AVX2 (idle)")
            notes.append("ONNX Runtime runs uncapped: no idle bar compares against it under --isa avx2")
        else:
            notes.append(f"no idle bar for oneDNN's {effective} (machine: {machine})")
    else:
        notes.append(f"idle bars not checked: {busy} busy processes ran")
        issues = [str(i) for i, counts in ((11, (nproc, 2 * nproc)), (12, (nproc,))) if busy in counts]
        if not issues:
            notes.append(f"the issues' loads are nproc = {nproc} and 2 x nproc busy processes, this run's is {busy}")
        submit(ort, [(", ".join(issues), 1.0)], f"ONNX Runtime's under the same load ({busy} busy)")
    if ort:
        checks.append(("11, 12", "construction <= 1.0 x ONNX Runtime's session creation",
                       ours["construction_s"] / ort["construction_s"], 1.0))
        for issue, limit in ((11, 1.2), (12, 1.5)):
            checks.append((str(issue), f"peak RSS <= {limit} x ONNX Runtime's", ours["peak_mib"] / ort["peak_mib"], limit))
    checks.append(("11, 12", f"accuracy: max|d|/max|ref| <= {TWIN_TOLERANCE:g}", ours["rel_err"], TWIN_TOLERANCE))
    print("\nBar")
    for issues, text, measured, limit in checks:
        label = ("issues " if "," in issues else "issue ") + issues if issues else "no issue"
        print(f"  {'met    ' if measured <= limit else 'NOT MET'}  {label:<14} {text}: {measured:.3g}")
    for note in notes:
        print(f"  ({note})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("KESTROM_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--calls", type=int, default=200, help="timed calls per system (at least 100)")
    parser.add_argument("--warmup", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=10, help="interleaved blocks the calls are split into")
    parser.add_argument("--skip", action="append", default=[], choices=["jit", "ort"],
                        help="leave a peer out (repeatable)")
    parser.add_argument("--busy", type=int, default=0, metavar="N",
                        help="processes spinning on the CPU while the calls are timed")
    parser.add_argument("--isa", choices=sorted(ISA_CAPS), help="cap oneDNN and PyTorch at this instruction set")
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
    if args.busy < 0:
        parser.error("--busy must not be negative")

    build = Path(args.build).resolve()
    work = build / "bench-system"
    work.mkdir(parents=True, exist_ok=True)
    env = worker_env(args.threads, args.isa)
    uncapped = {k: v for k, v in env.items() if k not in ("ONEDNN_MAX_CPU_ISA", "DNNL_MAX_CPU_ISA")}
    isas = {"effective_isa": onednn_isa(env), "machine_isa": onednn_isa(uncapped)}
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

        print(f"  timing {args.calls} calls each in {args.rounds} interleaved rounds, {args.busy} busy processes ...",
              file=sys.stderr, flush=True)
        with BusyLoops(args.busy):
            for peer in peers:
                peer.run(args.warmup, keep=False)
            sizes = [args.calls // args.rounds + (1 if r < args.calls % args.rounds else 0) for r in range(args.rounds)]
            for r, size in enumerate(sizes):
                # The order rotates, so that no system always follows the same one.
                for peer in peers[r % len(peers):] + peers[:r % len(peers)]:
                    time.sleep(0.05)  # let the previous system's threads go idle
                    peer.run(size)
            load_after = os.getloadavg()[0]
        rows = [peer.finish() for peer in peers]
    print_table(rows, {"threads": args.threads, "calls": args.calls, "load": (load_before, load_after),
                       "busy": args.busy, "isa": args.isa, **isas})


if __name__ == "__main__":
    main()
