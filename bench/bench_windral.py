"""One feature-selection training run for 6, 10 and 14 features.

Run as `python bench/bench_windral.py` with the package importable (installed, or
PYTHONPATH=build/<dir>/pkg). For each size m it draws a random problem (linear
uniform, Q = (C + C^T)/2 with C uniform), selects m // 2 features, and times one
Feature_Selection.get_his_res: 200 SPSA steps, that is 601 loss evaluations and one
final read-out, 602 simulations of m qubits. Each loss evaluation also visits all
2^m outcomes in numpy, which dominates at 14 features. It prints the time, the
simulations per second and the time of one bare simulation (get_theory) beside one
loss evaluation (cal_loss).

States of the engine's kParallelThreshold qubits and more (engine/include/tarvex3/limits.hpp)
run on every core by default; on a machine whose cores are busy that makes each run much
slower, so the thread setting and load are printed.
"""
import os
import time

import numpy as np

from bench_core import best_of
from tarvex_alg.VoRIV import Feature_Selection

SIMULATIONS = 602


def main(sizes=(6, 10, 14), seed=5):
    rng = np.random.default_rng(seed)
    print(f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, cores={os.cpu_count()}, "
          f"load average={os.getloadavg()[0]:.1f}")
    print(f"one get_his_res = {SIMULATIONS} simulations (601 loss evaluations + 1 read-out), select m // 2")
    print(f"{'m':>3} {'angles':>7} {'get_his_res s':>14} {'simulations/s':>14} {'get_theory ms':>14} "
          f"{'cal_loss ms':>12}")
    for m in sizes:
        linear = rng.random(m)
        c = rng.random((m, m))
        fs = Feature_Selection((c + c.T) / 2, linear, m // 2)
        ini_para = rng.random(m // 2 * m) * np.pi
        t_theory = best_of(lambda: fs.get_theory(ini_para), 5)
        t_loss = best_of(lambda: fs.cal_loss(ini_para), 5)
        t = time.perf_counter()
        fs.get_his_res(ini_para)
        elapsed = time.perf_counter() - t
        print(f"{m:>3} {m // 2 * (m - 1):>7} {elapsed:>14.2f} {SIMULATIONS / elapsed:>14.1f} "
              f"{t_theory * 1e3:>14.2f} {t_loss * 1e3:>12.2f}")


if __name__ == "__main__":
    main()
