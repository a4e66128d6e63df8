"""Cost of the quantum kernels: every kernel entry is one small program run on a new simulator.

Run as `python bench/bench_kernels.py` with the package importable (installed, or
PYTHONPATH=build/<dir>/pkg). First QuantumKernel_drumlet(n_qbits=2).evaluate on random
two-feature samples: symmetric 20x20, 50x50 and 100x100 matrices (n(n-1)/2 runs of 1024 shots
plus the projection onto positive semidefinite matrices) and a non-symmetric 100x50 one (5000
runs, no projection); then the pieces of one kernel entry; last, Quantum_SVR(X, y).show_res()
on the 100 random samples of the module's demonstration (100,000 exact runs of a two-qubit
program), drawn with the Agg backend and not shown. Times are the best of a few repeats:
other processes on the machine add noise.
"""
import time
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from tarvex3.core import CPUQVM, QCircuit, QProg, measure  # noqa: E402
from tarvex_alg.Brevanor import Quantum_SVR  # noqa: E402
from tarvex_alg.QSVM import QuantumKernel_drumlet, ostrevin  # noqa: E402


def best(f, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def blas_threads():
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "unknown"
    return ", ".join(f"{i['internal_api']} {i['num_threads']}" for i in threadpool_info()
                     if i["user_api"] == "blas") or "none"


def kernel_matrices():
    rng = np.random.default_rng(0)
    kernel = QuantumKernel_drumlet(n_qbits=2)
    print("QuantumKernel_drumlet(n_qbits=2).evaluate, features uniform on [0, pi), 1024 shots per run")
    for rows, cols in ((20, None), (50, None), (100, None), (100, 50)):
        x = rng.uniform(0, np.pi, (rows, 2))
        y = None if cols is None else rng.uniform(0, np.pi, (cols, 2))
        runs = rows * (rows - 1) // 2 if y is None else rows * cols
        t = best(lambda: kernel.evaluate(x, y), 3)
        shape = f"{rows}x{rows} symmetric" if y is None else f"{rows}x{cols}"
        print(f"  {shape:17s} {runs:6d} runs  {1e3 * t:8.1f} ms  {runs / t:9.0f} runs/s")
    k = rng.uniform(0, 1, (100, 100))
    k = k @ k.T
    t = best(lambda: np.linalg.eigh(k), 5)
    print(f"  of which the projection of a 100x100 matrix (eigh): {1e3 * t:.2f} ms (BLAS threads: {blas_threads()})")
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return
    # A threaded eigensolver on a busy machine can cost more than all the runs together.
    x = rng.uniform(0, np.pi, (100, 2))
    with threadpool_limits(1, user_api="blas"):
        t = best(lambda: kernel.evaluate(x), 3)
    print(f"  100x100 symmetric, BLAS on one thread: {1e3 * t:8.1f} ms  {4950 / t:9.0f} runs/s")


def entry_pieces(n=4950):
    rng = np.random.default_rng(1)
    rows = rng.uniform(0, np.pi, (n + 1, 2))
    pairs = [(rows[i], rows[i + 1]) for i in range(n)]
    circuit = ostrevin._build_circuit([0, 1], 2, rows[0], rows[1])

    def build():
        for a, b in pairs:
            ostrevin._build_circuit([0, 1], 2, a, b)

    def run_circuit():
        for a, b in pairs:
            ostrevin._run_circuit(2, a, b)

    def programs():
        for _ in range(n):
            machine = CPUQVM()
            prog = QProg(2)
            q = prog.qubits()
            prog << circuit << measure(q, q)
            machine.run(prog, 1024)
            machine.result().get_counts()

    print(f"one kernel entry, mean over {n} entries:")
    for name, f in (("_run_circuit (build, run, read counts)", run_circuit),
                    ("  _build_circuit alone (26 gates)", build),
                    ("  new simulator, program, 1024-shot run, counts", programs)):
        print(f"  {name:48s} {1e6 * best(f, 3) / n:7.2f} us")


def demonstration():
    rng = np.random.default_rng(2)
    X = rng.random((100, 2)) * 10
    y = 2 * np.sin(X[:, 0]) + 1.5 * np.cos(X[:, 1])
    model = Quantum_SVR(X, y)
    runs = 100 * 100 + 900 * 100
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Agg cannot show the figure
        t = best(lambda: (model.show_res(), plt.close("all")), 2)
    print(f"Quantum_SVR.show_res on 100 samples (fit 100x100, predict 900x100): {runs} runs  "
          f"{t:.2f} s  {runs / t:9.0f} runs/s")


def main():
    kernel_matrices()
    entry_pieces()
    demonstration()


if __name__ == "__main__":
    main()
