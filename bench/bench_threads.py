"""All threads against one thread, on an idle and on a loaded machine.

Run as `python bench/bench_threads.py` with tarvex3 importable. For each
workload it prints the best time of a run on one thread and on the default
(all processors), first as the machine is, then while N busy processes (N =
the processors, or `--load N`) compete for every core, and the ratio default /
one thread. The engine's workers sleep after a short spin and a loop hands out
its chunks on demand, cutting back helpers that the system deschedules: on a
loaded machine the default must not be much slower than one thread.
Options: `--load N` busy processes, `--repeat K` runs per figure (best of K).
"""
import argparse
import math
import multiprocessing as mp
import os
import sys
import time

from tarvex3.core import CPUQVM, CNOT, H, RX, QProg

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_core import best_of  # noqa: E402
from bench_speed import grover_program  # noqa: E402


def busy(stop_at):
    x = 0
    while time.time() < stop_at:
        x += 1


def chain_program(n, rounds):
    p = QProg(n)
    for q in range(n):
        p << H(q)
    for r in range(rounds):
        for q in range(n - 1):
            p << CNOT(q, q + 1) << RX(q, 0.1 * r)
    return p


def workloads():
    grover, rounds = grover_program(18, 0b101101110010110101)
    return [(f"Grover 18 qubits ({rounds} rounds)", grover, True),
            ("14 qubits, 260 gates, unfused", chain_program(14, 10), False),
            ("20 qubits, 76 gates, unfused", chain_program(20, 2), False)]


def measure(prog, fusion, repeat):
    out = {}
    for threads in (1, 0):
        vm = CPUQVM()
        vm.threads = threads
        vm.fusion = fusion
        vm.run(prog, 1)
        out[threads] = best_of(lambda: vm.run(prog, 1), repeat)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--load", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    cores = os.cpu_count() or 1
    print(f"{cores} processors; load: {args.load} busy processes; best of {args.repeat} runs")
    print(f"load average before: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    work = workloads()
    rows = []
    for label, prog, fusion in work:
        rows.append((label, measure(prog, fusion, args.repeat)))
    stop_at = time.time() + 600
    procs = [mp.Process(target=busy, args=(stop_at,), daemon=True) for _ in range(args.load)]
    for p in procs:
        p.start()
    try:
        time.sleep(1.0)
        loaded = [measure(prog, fusion, args.repeat) for _, prog, fusion in work]
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.join()
    print()
    print(f"{'workload':<34} {'idle: 1 thread':>15} {'default':>10} {'ratio':>6}   "
          f"{'loaded: 1 thread':>16} {'default':>10} {'ratio':>6}")
    for (label, idle), busy_t in zip(rows, loaded):
        print(f"{label:<34} {idle[1] * 1e3:12.1f} ms {idle[0] * 1e3:7.1f} ms {idle[0] / idle[1]:6.2f}   "
              f"{busy_t[1] * 1e3:13.1f} ms {busy_t[0] * 1e3:7.1f} ms {busy_t[0] / busy_t[1]:6.2f}")
    print()
    print("target: on the loaded machine the default stays within about 1.5x of one thread "
          "(OpenMP's spinning threads made it 10 to 1000 times slower)")


if __name__ == "__main__":
    main()
