"""Solving random integer quadratic binary problems with the two quantum solvers.

Run as `python bench/bench_celdrin.py` with the package importable (installed, or
PYTHONPATH=build/<dir>/pkg). For 6, 8 and 10 variables it draws random integer
problems (coefficients in -5..5) and times Celdrin_GAS_halvane.run (continue_times=5)
and Celdrin_QAOA.run (3 layers, SLSQP), next to the classical traversal. It prints
the median times, how often the adaptive search reached the true minimum, and the
probability QAOA puts on the true minimum (1/2^n would be blind guessing).
Then it times the QAOA driver itself on 12 to 20 variables (one cost and one exact
gradient of 3 layers), where its states from the engine's kParallelThreshold qubits on
(engine/include/tarvex3/limits.hpp) run on every core.
"""
import os
import statistics
import time

import numpy as np

from bench_core import best_of
from tarvex3.core import PauliOperator
from tarvex_alg.Celdrin import QuadraticBinary, Celdrin_GAS_halvane, Celdrin_QAOA
from tarvex_alg.QAOA.qaoa import QAOA


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main(sizes=(6, 8, 10), problems=4, seed=7):
    rng = np.random.default_rng(seed)
    # The adaptive search simulates n + n_value qubits (16 to 20 here), where the simulator runs on
    # several threads; on a busy machine that makes its times vary widely.
    print(f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    print(f"{'n':>3} {'traversal s':>12} {'GAS s':>9} {'GAS hit':>8} {'QAOA s':>9} {'P(min) QAOA':>12} {'x guess':>8}")
    for n in sizes:
        t_trav, t_gas, t_qaoa, hits, p_min = [], [], [], 0, []
        for _ in range(problems):
            problem = {"quadratic": rng.integers(-5, 6, (n, n)).tolist(),
                       "linear": rng.integers(-5, 6, n).tolist(), "constant": 0}
            dt, (argmins, minimum) = timed(QuadraticBinary(problem).celdrinbytraversal)
            t_trav.append(dt)
            dt, (_, value) = timed(lambda: Celdrin_GAS_halvane(problem).run(continue_times=5))
            t_gas.append(dt)
            hits += value == minimum
            dt, table = timed(lambda: Celdrin_QAOA(problem).run(layer=3))
            t_qaoa.append(dt)
            p_min.append(sum(table["".join(map(str, x))] for x in argmins))
        med = statistics.median
        print(f"{n:>3} {med(t_trav):>12.4f} {med(t_gas):>9.4f} {hits:>4}/{problems:<3} {med(t_qaoa):>9.4f} "
              f"{med(p_min):>12.3f} {med(p_min) * 2 ** n:>7.1f}x")


def qaoa_driver(sizes=(12, 14, 16, 18, 20), layers=3, seed=11):
    """Cost and gradient of the QAOA driver on random quadratic problems (a Z
    term per variable, a ZZ term for 30% of the pairs)."""
    rng = np.random.default_rng(seed)
    print()
    print(f"QAOA driver, {layers} layers: one cost (expectation) and one exact gradient, best of 3")
    print(f"{'n':>3} {'terms':>6} {'cost ms':>9} {'gradient ms':>12} {'gradient/cost':>14}")
    for n in sizes:
        terms = {"": 0.0}
        for i in range(n):
            terms[f"Z{i}"] = float(rng.integers(-5, 6))
            for j in range(i + 1, n):
                if rng.random() < 0.3:
                    terms[f"Z{i} Z{j}"] = float(rng.integers(-5, 6))
        q = QAOA(problem=PauliOperator(terms))
        x = rng.uniform(-1, 1, 2 * layers)
        q.expectation(x)
        cost = best_of(lambda: q.expectation(x), 3)
        grad = best_of(lambda: q.gradient(x), 3)
        print(f"{n:>3} {len(terms):>6} {cost * 1e3:>9.2f} {grad * 1e3:>12.2f} {grad / cost:>14.2f}")


if __name__ == "__main__":
    main()
    qaoa_driver()
