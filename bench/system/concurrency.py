#!/usr/bin/python3
"""Kestrom_CPU after fork and beside other Python threads, reference network, batch 1.

Fork: a Predictor constructed in the parent is called in a child made by os.fork
and in a multiprocessing pool with the 'fork' start method, and a new Predictor
is constructed in another forked child. Every output must equal the parent's bit
for bit, and each child's submit median is compared with that of the parent's
calls just before and after the child. Every
child has a deadline: one that does not answer in time has hung, is killed and
reported as a failure.

Threads: four Python threads with a Predictor each call submit concurrently.
The module holds the interpreter lock during submit, so the calls run one
after another; here the threads take turns call by call, so that each call's
own duration is timed (a thread waiting for the lock instead would make the
one holding it hand it over between submit and the clock, adding the others'
calls to its time). The median of those durations is compared with one
thread's.

Idle: afterwards, with every Predictor alive and no work, the CPU time the
process uses in one second.

    /usr/bin/python3 bench/system/concurrency.py [--build build] [--calls 50] [--timeout 120]
"""
import argparse
import json
import multiprocessing
import os
import select
import signal
import sys
import threading
import time
import traceback
from contextlib import contextmanager
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
INPUT_SHAPE = (1, 3, 112, 112)
THREADS = 4
IDLE_CPU_LIMIT_S = 0.01  # of one idle second: 1% of one core
THREAD_ROUNDS = 5

# What forked children inherit: the parent's Predictor, input and output.
PARENT = {}


@contextmanager
def module_lines_silenced():
    """The module's construction lines go to standard output, which holds the table."""
    sys.stdout.flush()
    saved, devnull = os.dup(1), os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def construct(module):
    with module_lines_silenced():
        t = time.perf_counter()
        predictor = module.Predictor()
        return predictor, time.perf_counter() - t


def timed_calls(predictor, image, calls):
    """Each call's duration in ms, and the first call's output."""
    ms, first = [], None
    for _ in range(calls):
        t = time.perf_counter()
        out = predictor.submit(image)
        ms.append((time.perf_counter() - t) * 1e3)
        if first is None:
            first = out
    return ms, first


def call_figures(ms, output, constructed_s=None):
    reference = PARENT["output"]
    return {"construct_s": constructed_s, "median_ms": float(np.median(ms)), "first_ms": ms[0],
            "identical": output.tobytes() == reference.tobytes(),
            "max_abs_diff": float(np.max(np.abs(output.astype(np.float64) - reference)))}


def parents_predictor_work(calls):
    ms, out = timed_calls(PARENT["predictor"], PARENT["image"], calls)
    return call_figures(ms, out)


def new_predictor_work(calls):
    predictor, seconds = construct(PARENT["module"])
    ms, out = timed_calls(predictor, PARENT["image"], calls)
    return call_figures(ms, out, seconds)


def in_forked_child(work, calls, timeout):
    """work(calls) in a child made by os.fork: its figures, or {"error": why}."""
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_fd)
            with os.fdopen(write_fd, "w") as answer:
                answer.write(json.dumps(work(calls)))
            status = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(status)
    os.close(write_fd)
    deadline = time.monotonic() + timeout
    received = b""
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_fd], [], [], left)[0]:
                return {"error": f"hung: killed after {timeout:g} s"}
            chunk = os.read(read_fd, 1 << 16)
            if not chunk:
                break
            received += chunk
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                pid = None
                if status != 0:
                    return {"error": f"child failed (wait status {status})"}
                return json.loads(received)
            time.sleep(0.01)
        return {"error": f"hung on exit: killed after {timeout:g} s"}
    finally:
        os.close(read_fd)
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)


def in_fork_pool(calls, timeout):
    pool = multiprocessing.get_context("fork").Pool(processes=1)
    try:
        return pool.apply_async(parents_predictor_work, (calls,)).get(timeout)
    except multiprocessing.TimeoutError:
        return {"error": f"hung: killed after {timeout:g} s"}
    except Exception as e:  # the worker's own error, raised again here
        return {"error": f"worker failed: {e!r}"}
    finally:
        pool.terminate()
        pool.join()


def thread_calls(predictors, image, calls):
    """Each predictor in a Python thread of its own, the threads taking turns call by call
    (a warm-up call each first): the durations in ms per thread and each thread's first output."""
    turn = threading.Condition()
    state = {"next": 0, "failed": None}
    durations, outputs = [[] for _ in predictors], [None] * len(predictors)

    def run(i):
        try:
            for call in range(calls + 1):
                with turn:
                    turn.wait_for(lambda: state["next"] == i or state["failed"])
                    if state["failed"]:
                        return
                t = time.perf_counter()
                out = predictors[i].submit(image)
                if call:
                    durations[i].append((time.perf_counter() - t) * 1e3)
                if outputs[i] is None:
                    outputs[i] = out
                with turn:
                    state["next"] = (i + 1) % len(predictors)
                    turn.notify_all()
        except BaseException as e:
            with turn:
                state["failed"] = e
                turn.notify_all()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(predictors))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if state["failed"]:
        raise state["failed"]
    return durations, outputs


def idle_cpu_s():
    time.sleep(0.5)  # past the pool's short spin
    before = time.process_time()
    time.sleep(1.0)
    return time.process_time() - before


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("KESTROM_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--calls", type=int, default=50, help="timed calls per case (at least 10)")
    parser.add_argument("--timeout", type=float, default=120, help="seconds a child may take before it counts as hung")
    args = parser.parse_args()
    if args.calls < 2 * THREAD_ROUNDS:
        parser.error(f"--calls must be at least {2 * THREAD_ROUNDS}")

    sys.path.insert(0, str(Path(args.build).resolve() / "python"))
    import Kestrom_CPU

    image = np.random.default_rng(2024).standard_normal(INPUT_SHAPE).astype(np.float32)
    load_before = os.getloadavg()[0]
    predictor, parent_construct_s = construct(Kestrom_CPU)
    predictor.submit(image)  # warm-up
    PARENT.update(module=Kestrom_CPU, predictor=predictor, image=image, output=predictor.submit(image))
    parent_ms, parent_out, rows = [], None, []
    for name, run in [("os.fork child, parent's Predictor", lambda: in_forked_child(parents_predictor_work, args.calls, args.timeout)),
                      ("os.fork child, new Predictor", lambda: in_forked_child(new_predictor_work, args.calls, args.timeout)),
                      ("'fork' pool, parent's Predictor", lambda: in_fork_pool(args.calls, args.timeout))]:
        print(f"  {name} ...", file=sys.stderr, flush=True)
        # The parent's own calls just before and after the child, so that load
        # from elsewhere falls on both alike.
        before, parent_out = timed_calls(predictor, image, args.calls // 2)
        figures = run()
        after = timed_calls(predictor, image, args.calls - args.calls // 2)[0]
        parent_ms += before + after
        rows.append((name, figures, figures.get("median_ms", float("nan")) / float(np.median(before + after))))
    parent = call_figures(parent_ms, parent_out, parent_construct_s)
    parent["first_ms"] = None  # after warm-up
    rows.insert(0, ("parent, main thread", parent, None))

    print("  threads ...", file=sys.stderr, flush=True)
    predictors = [predictor] + [construct(Kestrom_CPU)[0] for _ in range(THREADS - 1)]
    one, four, one_outputs, four_outputs, wall = [], [], [], [], 0.0
    # Alternating rounds, so that load from elsewhere falls on both alike.
    for r in range(THREAD_ROUNDS):
        calls = args.calls // THREAD_ROUNDS + (1 if r < args.calls % THREAD_ROUNDS else 0)
        durations, one_out = thread_calls([predictor], image, calls)
        one += durations[0]
        t = time.perf_counter()
        durations, four_out = thread_calls(predictors, image, calls)
        wall += time.perf_counter() - t
        four += [ms for d in durations for ms in d]
        one_outputs += one_out
        four_outputs += four_out
    one_ms, four_ms = float(np.median(one)), float(np.median(four))
    reference = PARENT["output"].tobytes()
    threads_identical = all(o.tobytes() == reference for o in four_outputs)
    rows.append(("one Python thread", {"median_ms": one_ms,
                                       "identical": all(o.tobytes() == reference for o in one_outputs)}, None))
    rows.append((f"{THREADS} Python threads, own Predictors",
                 {"median_ms": four_ms, "identical": threads_identical}, four_ms / one_ms))

    idle_s = idle_cpu_s()
    load_after = os.getloadavg()[0]

    print(f"\nReference network, batch 1, {args.calls} timed calls per case, child deadline {args.timeout:g} s; "
          f"load average {load_before:.1f} before, {load_after:.1f} after ({os.cpu_count()} processors)\n")
    print(f"{'case':<40}{'construct s':>14}{'median ms':>12}{'first ms':>12}{'ratio':>10}  output")
    for name, f, ratio in rows:
        def cell(key, fmt):
            return fmt.format(f[key]) if f.get(key) is not None else "-"
        if "error" in f:
            output = f["error"]
        elif f["identical"]:
            output = "identical"
        else:
            output = f"differs (max |d| {f.get('max_abs_diff', float('nan')):.2e})"
        print(f"{name:<40}{cell('construct_s', '{:.3f}'):>14}{cell('median_ms', '{:.2f}'):>12}"
              f"{cell('first_ms', '{:.2f}'):>12}{'-' if ratio is None else f'{ratio:.3f}':>10}  {output}")
    print(f"\nratio: a fork row / the parent's calls just before and after it, the {THREADS}-thread row / one thread's; "
          f"{THREADS} threads: {wall * 1e3 / (THREADS * (args.calls + THREAD_ROUNDS)):.2f} ms wall time per call")
    print(f"Idle: {idle_s:.4f} CPU s used in 1 s with {THREADS} Predictors alive and no work")

    checks = []
    for name, f, ratio in rows[1:4]:
        ran = "error" not in f
        checks.append((ran and f["identical"], f"{name}: output identical to the parent's", f.get("error", "")))
        checks.append((ran and ratio <= 1.5, f"{name}: submit median <= 1.5 x parent's", f"{ratio:.3f}"))
    checks.append((threads_identical and four_ms / one_ms <= 1.25,
                   f"{THREADS} threads, a Predictor each: identical output, per-call median <= 1.25 x one thread's",
                   f"{four_ms / one_ms:.3f}"))
    checks.append((idle_s <= IDLE_CPU_LIMIT_S, f"a pool with no work uses no CPU: <= {IDLE_CPU_LIMIT_S} CPU s in 1 idle s",
                   f"{idle_s:.4f}"))
    print("\nBar")
    for ok, text, measured in checks:
        print(f"  {'met    ' if ok else 'NOT MET'}  issue 11  {text}" + (f": {measured}" if measured else ""))


if __name__ == "__main__":
    main()
