"""Grover search timings.

Run as `python bench/bench_grover.py` with tarvex3 and tarvex_alg importable (installed, or
PYTHONPATH=build/<dir>/pkg). For 10, 14 and 18 qubits and one marked string it times
building `Grover(mark_data=...).cir(...)` at the count `iter_num` gives and simulating it
exactly (get_prob_dict of the unmeasured program), and reports the time per Grover iteration
and the success probability next to iter_analysis. Then it times one adaptive-search run on
10 index qubits (uniform preparation, a phase oracle of marked strings below a threshold).
"""
import time

import numpy as np

from tarvex3.core import CPUQVM, QProg
from tarvex_alg.Grover import Grover, GroverAdaptiveSearch, iter_analysis, iter_num, mark_data_reflection


def grover_exact(n, repeat=1):
    rng = np.random.default_rng(n)
    marked = format(int(rng.integers(2 ** n)), "0%db" % n)
    k = iter_num(n, 1)
    q = QProg(n).qubits()

    build = simulate = float("inf")
    for _ in range(repeat):  # best of `repeat`: other processes on the machine add noise
        t0 = time.perf_counter()
        circuit = Grover(mark_data=marked).cir(q_input=q, iternum=k)
        t1 = time.perf_counter()
        machine = CPUQVM()
        machine.run(QProg(n) << circuit, 1)
        probs = machine.result().get_prob_dict(q)
        t2 = time.perf_counter()
        build, simulate = min(build, t1 - t0), min(simulate, t2 - t1)
    expected = iter_analysis(n, 1, k)[0]
    print(f"{n:2d} qubits  {k:4d} iterations  build {1e3 * build:8.2f} ms  "
          f"simulate+read {1e3 * simulate:9.2f} ms  ({1e6 * simulate / k:8.1f} us/iteration)  "
          f"P(marked) {probs[marked]:.6f} (closed form {expected:.6f})")


def adaptive_search(n_index=10, marked_count=8):
    rng = np.random.default_rng(0)
    values = rng.permutation(2 ** n_index)  # value of index state j; minimum 0 at one state
    keys = [format(j, "0%db" % n_index) for j in range(2 ** n_index)]

    def oracle(qubits, current_min):
        # A lookup oracle: marks every index state whose value lies below the threshold.
        better = [keys[j] for j in np.flatnonzero(values < current_min)]
        return mark_data_reflection(list(qubits[:n_index]), better)

    gas = GroverAdaptiveSearch(init_value=marked_count, n_index=n_index, oracle_circuit=oracle)
    t0 = time.perf_counter()
    solutions, best = gas.run(continue_times=30, n_value_function=lambda m: 0,
                              value_function=lambda bits: int(values[int(bits, 2)]))
    t1 = time.perf_counter()
    print(f"adaptive search, {n_index} index qubits, start threshold {marked_count}: {1e3 * (t1 - t0):.1f} ms, "
          f"found {best} (true minimum {values.min()}) at {solutions}")


def main():
    print("Grover search, one marked string, exact simulation at iter_num iterations")
    for n, repeat in ((10, 5), (14, 3), (18, 1)):
        grover_exact(n, repeat)
    adaptive_search()


if __name__ == "__main__":
    main()
