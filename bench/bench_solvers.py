"""Timing the matrix solvers.

Run as `python bench/bench_solvers.py` with the package importable (installed, or
PYTHONPATH=build/<dir>/pkg). It trains SVD (depth 8, SLSQP with its defaults) on random
2 x 2, 4 x 4 and 8 x 8 matrices and prints the time, the number of simulator runs (one per
loss evaluation) and runs per second, with the trained loss. It then runs the eigensolver on
random symmetric matrices of 2 to 16 dimensions and prints the time, the number of ansatz
evaluations that the optimiser asked for (each an energy with its gradient) and evaluations per
second, with the distance to numpy's smallest eigenvalue.
"""
import time

import numpy as np

import tarvex_alg.Huvelin._huvelin as native
from tarvex_alg.Huvelin import huvelin_solver
from tarvex_alg.Tellumar import SVD


class CountingSVD(SVD):
    """Counts loss evaluations; Tellumar_min reaches loss through the object."""

    runs = 0

    def loss(self, ls, return_type=True):
        CountingSVD.runs += 1
        return super().loss(ls, return_type)


def bench_svd(shapes=((2, 2), (4, 4), (8, 8)), repeats=3, seed=1):
    np.random.seed(seed)
    print(f"SVD training, depth 8, {repeats} random matrices each (median time)")
    print(f"{'shape':>7} {'params':>7} {'time s':>9} {'runs':>7} {'runs/s':>9} {'loss':>10}")
    for shape in shapes:
        times, runs, losses = [], [], []
        for _ in range(repeats):
            svd = CountingSVD(np.random.standard_normal(shape))
            CountingSVD.runs = 0
            t = time.perf_counter()
            par = svd.Tellumar_min()
            times.append(time.perf_counter() - t)
            runs.append(CountingSVD.runs)
            losses.append(SVD.loss(svd, par))
        i = int(np.argsort(times)[len(times) // 2])
        print(f"{shape[0]:>3}x{shape[1]:<3} {len(svd.parameter):>7} {times[i]:>9.3f} {runs[i]:>7} "
              f"{runs[i] / times[i]:>9.0f} {losses[i]:>10.2e}")


def bench_eigensolver(dims=(2, 4, 8, 16), repeats=3, seed=2):
    rng = np.random.default_rng(seed)
    calls = [0]
    minimize = native.minimize

    def counting_minimize(fun, x0, **kw):
        def counted(x):
            calls[0] += 1
            return fun(x)
        return minimize(counted, x0, **kw)

    native.minimize = counting_minimize  # the solver looks minimize up when it runs
    try:
        print(f"Eigensolver, {repeats} random symmetric matrices each (median time)")
        print(f"{'dim':>4} {'time s':>9} {'evaluations':>12} {'eval/s':>9} {'|error|':>10}")
        for dim in dims:
            n = int(np.log2(dim))
            times, evals, errors = [], [], []
            for _ in range(repeats):
                b = rng.standard_normal((dim, dim))
                m = (b + b.T) / 2
                para = rng.uniform(-np.pi, np.pi, 3 if n == 1 else 4 * n)
                calls[0] = 0
                t = time.perf_counter()
                value = huvelin_solver(m, para)
                times.append(time.perf_counter() - t)
                evals.append(calls[0])
                errors.append(abs(value - np.linalg.eigvalsh(m)[0]))
            i = int(np.argsort(times)[len(times) // 2])
            print(f"{dim:>4} {times[i]:>9.3f} {evals[i]:>12} {evals[i] / times[i]:>9.0f} {errors[i]:>10.1e}")
    finally:
        native.minimize = minimize


def main():
    bench_svd()
    print()
    bench_eigensolver()


if __name__ == "__main__":
    main()
