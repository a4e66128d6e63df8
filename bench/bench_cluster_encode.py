"""Quantum k-means and sparse state encoding timings.

Run as `python bench/bench_cluster_encode.py` with the package importable (installed, or
PYTHONPATH=build/<dir>/pkg).

Rilbeck.fit: 100 and 300 points in three well-separated blobs, K = 3, tol = 0.01, numpy's
generator seeded. Every pass measures every point against every centre, one 1024-shot swap
test each on a fresh simulator; the benchmark counts passes and swap tests and prints the swap
tests per second of each fit beside those of bare _RilbeckCircuit calls.

QSpare_Code.Quantum_Res: a random distribution of 2^6, 2^10 and 2^14 entries in both modes,
at the default cut (2 * qubits_num) and with every coefficient kept. The transform is timed
apart (sympy's fwht in mode walsh computes with sympy numbers), and the largest
deviation from the input is printed for the full cut.

The simulator runs states of the engine's kParallelThreshold qubits and more
(engine/include/tarvex3/limits.hpp) on every core by default; on a machine whose cores are
busy that makes a run of many small gates far slower than on one core (minutes instead of about
a second). The benchmark therefore hands Quantum_Res simulators of `--threads` threads
(default 1; 0 is every core, the library's default) through the module's CPUQVM name, and prints
the setting and the load.
"""
import argparse
import contextlib
import importlib
import io
import os
import time

import numpy as np

from bench_core import best_of
from tarvex3.core import CPUQVM
from tarvex_alg.Faldren import QSpare_Code
from tarvex_alg.QKmeans import Rilbeck

rilbeck_module = importlib.import_module("tarvex_alg.QKmeans.Rilbeck")
faldren_module = importlib.import_module("tarvex_alg.Faldren.Faldren")


def blobs(n, seed=1):
    rng = np.random.default_rng(seed)
    centres = np.array([[-0.6, -0.6], [0.6, -0.3], [0.0, 0.7]])
    sizes = [n // 3 + (i < n % 3) for i in range(3)]
    return np.vstack([c + 0.07 * rng.standard_normal((m, 2)) for c, m in zip(centres, sizes)])


def fit_timing(n, k=3, runs=3):
    x = blobs(n)
    original = rilbeck_module._point_centroid_distances
    rows = []

    def counted(point, centroids, kk):
        rows.append(1)
        return original(point, centroids, kk)

    rilbeck_module._point_centroid_distances = counted  # fit looks the name up in the module at call time
    try:
        for run in range(runs):
            rows.clear()
            np.random.seed(run)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                t = time.perf_counter()
                Rilbeck(k).fit(x)
                elapsed = time.perf_counter() - t
            swap_tests = len(rows) * k
            restarts = out.getvalue().count("\n")
            print(f"  n={n:3d} K={k} seed {run}: {1e3 * elapsed:8.1f} ms, {len(rows) // n:2d} passes "
                  f"({restarts} restarts), {swap_tests:6d} swap tests, {swap_tests / elapsed:8.0f} swap tests/s")
    finally:
        rilbeck_module._point_centroid_distances = original


def bare_swap_test_rate(calls=3000):
    t = time.perf_counter()
    for _ in range(calls):
        rilbeck_module._RilbeckCircuit(0.3, 1.2, 2.0, 0.4)
    elapsed = time.perf_counter() - t
    print(f"  bare _RilbeckCircuit: {calls} calls, {1e6 * elapsed / calls:.1f} us each, "
          f"{calls / elapsed:.0f} swap tests/s")


def encode_timing(n_qubits, mode, repeat):
    rng = np.random.default_rng(n_qubits)
    p = rng.random(2 ** n_qubits)
    p = p / p.sum()
    for cut in (2 * n_qubits, 2 ** n_qubits):
        q = QSpare_Code(p, cut_length=cut, mode=mode)
        transform = best_of(lambda: q.Transform(q.amp), repeat)
        res = None

        def run():
            nonlocal res
            res = q.Quantum_Res()

        total = best_of(run, repeat)
        line = (f"  2^{n_qubits:<2d} {mode:7s} cut {cut:5d}: Quantum_Res {1e3 * total:9.1f} ms "
                f"(transform {1e3 * transform:8.1f} ms)")
        if cut == 2 ** n_qubits:
            line += f", max |result - input| {np.max(np.abs(np.array(res) - q.prob)):.1e}"
        print(line)


def simulators_with(threads):
    def make():
        machine = CPUQVM()
        machine.threads = threads
        return machine
    return make


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--threads", type=int, default=1,
                        help="simulator threads for Quantum_Res (0: every core, the library's default)")
    args = parser.parse_args()
    print(f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, cores={os.cpu_count()}, "
          f"load average={os.getloadavg()[0]:.1f}")
    print("Rilbeck.fit, three blobs (deviation 0.07), K = 3, tol = 0.01; 1024 shots per swap test")
    bare_swap_test_rate()
    for n in (100, 300):
        fit_timing(n)
    print(f"QSpare_Code.Quantum_Res on a random distribution (best of 3, of 1 at 2^14), "
          f"simulator threads={args.threads}")
    faldren_module.CPUQVM = simulators_with(args.threads)  # Quantum_Res looks the name up at call time
    for n_qubits in (6, 10, 14):
        for mode in ("walsh", "fourier"):
            encode_timing(n_qubits, mode, 3 if n_qubits < 14 else 1)


if __name__ == "__main__":
    main()
