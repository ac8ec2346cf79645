"""The runtime's threads as Python sees them, on the reference network: after
fork, under concurrent Python threads, how many threads the process gains,
and which kernels oneDNN runs."""
import os
import re

import pytest

from module_harness import check

# A healthy child or thread is done in seconds; past this it has hung.
TIMEOUT = 60

AFFINITY = len(os.sched_getaffinity(0))


def test_forked_children_get_the_parents_results():
    out = check("reference", f'''
        import multiprocessing, pickle, select, signal, time

        def in_child(work):
            """work() in a child made by os.fork, returned through a pipe; a
            child that has not finished by the deadline is killed."""
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(read_end)
                try:
                    data = pickle.dumps(("ok", work()))
                except BaseException as err:
                    data = pickle.dumps(("error", repr(err)))
                with os.fdopen(write_end, "wb") as f:
                    f.write(data)
                os._exit(0)
            os.close(write_end)
            chunks, deadline = [], time.monotonic() + {TIMEOUT}
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    raise AssertionError("the forked child hung and was killed")
                chunk = os.read(read_end, 1 << 16)
                if not chunk:
                    break
                chunks.append(chunk)
            os.close(read_end)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
            kind, value = pickle.loads(b"".join(chunks))
            assert kind == "ok", value
            return value

        p = Predictor()
        inputs = [sample(seed) for seed in range(3)]
        expected = [p.submit(x) for x in inputs]

        def child():
            inherited = [p.submit(x) for x in inputs]
            # The child's pool has all its workers again (the child starts
            # with the forking thread alone).
            threads = len(os.listdir("/proc/self/task"))
            return inherited, threads, Predictor().submit(inputs[1])

        inherited, threads, fresh = in_child(child)
        for i, r in enumerate(inherited):
            assert np.array_equal(r, expected[i]), f"os.fork child, input {{i}}"
        assert np.array_equal(fresh, expected[1]), "new Predictor in an os.fork child"
        assert threads == len(os.sched_getaffinity(0)), threads

        def submit(i):
            return p.submit(inputs[i])

        pool = multiprocessing.get_context("fork").Pool(2)
        try:
            got = pool.map_async(submit, [0, 1, 2, 0]).get(timeout={TIMEOUT})
        except multiprocessing.TimeoutError:
            raise AssertionError("the 'fork' pool's children hung")
        finally:
            pool.terminate()
            pool.join()
        for i, r in zip([0, 1, 2, 0], got):
            assert np.array_equal(r, expected[i]), f"multiprocessing child, input {{i}}"

        assert np.array_equal(p.submit(inputs[2]), expected[2]), "parent after the forks"
        print("DONE")
    ''')
    assert out.endswith("DONE\n")


@pytest.mark.parametrize("cpus", [None, 2], ids=["all processors", "two processors"])
def test_process_gains_only_the_pools_workers(cpus):
    if cpus is not None and AFFINITY < cpus:
        pytest.skip(f"needs {cpus} processors")
    # The pool is the caller plus one worker per further processor of the
    # mask; an OpenMP team anywhere would add threads that stay.
    workers = (cpus or AFFINITY) - 1
    check("reference", f'''
        import os, sys, threading
        if {cpus}:
            os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{cpus}])

        def threads():
            return len(os.listdir("/proc/self/task"))

        import numpy as np  # may start threads of its own
        before = threads()
        import Kestrom_CPU
        p = Kestrom_CPU.Predictor()
        x = np.zeros((1, 3, 112, 112), np.float32)
        p.submit(x)
        assert threads() - before == {workers}, (before, threads())

        # A request from another Python thread brings no threads of its own.
        done, finish = threading.Event(), threading.Event()
        def other():
            p.submit(x)
            done.set()
            finish.wait()
        t = threading.Thread(target=other)
        t.start()
        assert done.wait({TIMEOUT}), "the other thread's request hung"
        assert threads() - before == {workers} + 1, (before, threads())
        finish.set()
        t.join()
    ''', prelude=False)


# Native: whatever the machine has; capped: the AVX2 path, on any machine.
ISA_ENVIRONMENTS = {"native": {}, "capped at AVX2": {"ONEDNN_MAX_CPU_ISA": "AVX2"}}


@pytest.mark.parametrize("name", list(ISA_ENVIRONMENTS))
def test_requests_run_no_reference_kernels(name):
    env = dict(ISA_ENVIRONMENTS[name], ONEDNN_VERBOSE="1")
    out = check("reference", '''
        p = Predictor()
        x = sample()
        p.submit(x)
        print("REQUEST", flush=True)
        p.submit(x)
    ''', env=env)
    setup, marker, request = out.partition("REQUEST\n")
    assert marker, out
    # onednn_verbose,exec,cpu,<primitive>,<implementation>,...
    runs = [line.split(",") for line in request.splitlines() if line.startswith("onednn_verbose,exec,cpu,")]
    assert runs, "oneDNN reported nothing: is ONEDNN_VERBOSE still read?\n" + out
    kernels = {(fields[3], fields[4]) for fields in runs}
    assert not [k for k in kernels if k[1].startswith("ref")], sorted(kernels)
    if "ONEDNN_MAX_CPU_ISA" in env:
        assert not [k for k in kernels if "avx512" in k[1]], sorted(kernels)
    # oneDNN reports the OpenMP thread count in force where it was first
    # used; its primitives are made for one thread, so that count is one.
    nthr = re.findall(r"^onednn_verbose,info,cpu,runtime:OpenMP,nthr:(\d+)$", setup, re.M)
    assert nthr in ([], ["1"]), nthr


def test_four_threads_with_a_predictor_each_get_the_serial_results():
    check("reference", f'''
        inputs = [sample(seed) for seed in range(4)]
        predictors = [Predictor() for _ in range(4)]
        serial = [predictors[0].submit(x) for x in inputs]
        start = threading.Barrier(4)
        results, errors = {{}}, []

        def work(k):
            try:
                start.wait({TIMEOUT})
                for round in range(2):
                    for i in range(len(inputs)):
                        results[(k, round, i)] = predictors[k].submit(inputs[(i + k) % len(inputs)])
            except BaseException as err:
                errors.append(err)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join({TIMEOUT})
        if any(t.is_alive() for t in threads):
            sys.stderr.write("a thread hung\\n")
            os._exit(1)
        assert not errors, errors
        assert len(results) == 4 * 2 * len(inputs)
        for (k, _, i), r in results.items():
            assert np.array_equal(r, serial[(i + k) % len(inputs)]), (k, i)
    ''')
