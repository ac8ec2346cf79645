"""Times each distinct convolution shape of the reference network as a
one-operator net (batch 1) against torch.nn.functional.conv2d on the same
shape and thread count, in the same process, and prints the ratios.

    KESTROM_BUILD_DIR=<build> /usr/bin/python3 bench/operators/conv_bench.py [--threads N]
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "binding"))

# (C_in, C_out, input size, kernel, stride): occurrences. Stem, then per stage
# the first unit's conv1, stride-2 conv2 and 1x1 stride-2 shortcut, then the
# 3x3 stride-1 convs of the remaining units.
SHAPES = {
    (3, 64, 112, 3, 1): 1,
    (64, 64, 112, 3, 1): 1,
    (64, 64, 112, 3, 2): 1,
    (64, 64, 112, 1, 2): 1,
    (64, 64, 56, 3, 1): 4,
    (64, 128, 56, 3, 1): 1,
    (128, 128, 56, 3, 2): 1,
    (64, 128, 56, 1, 2): 1,
    (128, 128, 28, 3, 1): 6,
    (128, 256, 28, 3, 1): 1,
    (256, 256, 28, 3, 2): 1,
    (128, 256, 28, 1, 2): 1,
    (256, 256, 14, 3, 1): 10,
    (256, 512, 14, 3, 1): 1,
    (512, 512, 14, 3, 2): 1,
    (256, 512, 14, 1, 2): 1,
    (512, 512, 7, 3, 1): 4,
}
assert sum(SHAPES.values()) == 37


def median_time(fn, iterations):
    times = []
    for _ in range(iterations):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--rounds", type=int, default=7, help="alternations of the two sides per shape")
    parser.add_argument("--iterations", type=int, default=20, help="timed calls per side and round")
    opts = parser.parse_args()
    os.environ["OMP_NUM_THREADS"] = str(opts.threads)

    import numpy as np
    import torch
    import torch.nn.functional as F
    from kestrom_binding import kestrom_testing, net_def, operator_def

    # Both sides run on the same OpenMP runtime (libgomp): this sets both.
    torch.set_num_threads(opts.threads)
    rng = np.random.default_rng(0)
    print(f"threads {opts.threads}, batch 1, median of {opts.rounds} x {opts.iterations} calls per side")
    print(f"{'C_in':>5} {'C_out':>5} {'size':>5} {'k':>2} {'s':>2} {'count':>5} "
          f"{'ours ms':>9} {'torch ms':>9} {'ratio':>6}")
    total_ours = total_torch = 0.0
    with torch.no_grad():
        for (c_in, c_out, size, k, s), count in SHAPES.items():
            x = rng.standard_normal((1, c_in, size, size)).astype(np.float32)
            w = (rng.standard_normal((c_out, c_in, k, k)) / np.sqrt(c_in * k * k)).astype(np.float32)
            ws = kestrom_testing.Workspace()
            ws.feed_blob("x", x)
            ws.feed_blob("w", w)
            op = operator_def("Conv", ["x", "w"], ["y"], kernel=k, stride=s, pad=k // 2, order="NCHW")
            # The operator itself, not the net optimiser's fused replacement.
            net = net_def("conv", [op], external_input=["x", "w"], kestrom_optimize=0)
            name = ws.create_net(net.SerializeToString())
            xt, wt = torch.from_numpy(x), torch.from_numpy(w)

            def ours():
                ws.run_net(name)

            def theirs():
                F.conv2d(xt, wt, None, s, k // 2)

            for fn in (ours, theirs):  # warm-up: primitives, packed weights
                for _ in range(3):
                    fn()
            y_ours, theirs_out = ws.fetch_blob("y"), F.conv2d(xt, wt, None, s, k // 2).numpy()
            err = np.abs(y_ours - theirs_out).max() / np.abs(theirs_out).max()
            assert err < 1e-4, f"results differ: {err}"
            t_ours, t_torch = [], []
            for _ in range(opts.rounds):
                t_ours.append(median_time(ours, opts.iterations))
                t_torch.append(median_time(theirs, opts.iterations))
            a, b = statistics.median(t_ours), statistics.median(t_torch)
            total_ours += count * a
            total_torch += count * b
            print(f"{c_in:>5} {c_out:>5} {size:>5} {k:>2} {s:>2} {count:>5} "
                  f"{a * 1e3:>9.3f} {b * 1e3:>9.3f} {a / b:>6.2f}")
    print(f"total (weighted by count): ours {total_ours * 1e3:.2f} ms, torch {total_torch * 1e3:.2f} ms, "
          f"ratio {total_ours / total_torch:.3f}")


if __name__ == "__main__":
    main()
