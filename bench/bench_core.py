"""Kernel and per-call costs of the tarvex3 simulator.

Run as `python bench/bench_core.py` with tarvex3 importable (installed, or
PYTHONPATH=build/<dir>/pkg). Prints, for 20, 22 and 24 qubits, the time of one
H, RX, CNOT and 10-controlled X next to the time this machine needs to read and
write the same 2^n complex amplitudes once (measured in the same run), and the
cost per call of a small 4-qubit, 30-gate program from Python.

Gate times are measured inside programs: a program of 2K copies of the gate
minus a program of K copies, divided by K, so that allocating the state and
reading out the result cancel. Fusion is switched off for them (it would merge
the copies into one block, see bench_speed.py for its effect).
"""
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from tarvex3.core import (CNOT, CPUQVM, CZ, RX, RZ, H, QProg, X, measure)


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


class Streamer:
    """Reads and scales a complex128 array in place: one read and one write of
    every amplitude, the memory traffic of a single-qubit gate."""

    def __init__(self, n, threads):
        self.a = np.ones(1 << n, dtype=np.complex128)
        self.threads = threads
        self.chunks = np.array_split(self.a, threads)
        self.pool = ThreadPoolExecutor(threads) if threads > 1 else None

    def once(self):
        if self.pool is None:
            np.multiply(self.a, 1.0000001, out=self.a)
        else:
            list(self.pool.map(lambda c: np.multiply(c, 1.0000001, out=c), self.chunks))

    def time(self, repeat=7):
        self.once()
        return best_of(self.once, repeat)

    def close(self):
        if self.pool is not None:
            self.pool.shutdown()


GATES = {
    "H": lambda n: H(n - 2),
    "RX": lambda n: RX(n - 2, 0.3),
    "CNOT": lambda n: CNOT(0, n - 2),
    "C10-X": lambda n: X(n - 2).control(list(range(10))),
}
# Gates that read and write every amplitude once, so their time compares with streaming the state.
STREAMING = ("H", "RX", "CNOT")


def gate_time(vm, n, make, k):
    """Seconds per gate, from programs of k and 2k copies."""
    def prog(copies):
        p = QProg(n)
        g = make(n)
        for _ in range(copies):
            p << g
        return p

    p1, p2 = prog(k), prog(2 * k)
    vm.run(p1, 1)
    # Interleaved, best of each: a busy machine inflates single samples.
    t1 = t2 = float("inf")
    for _ in range(5):
        t1 = min(t1, best_of(lambda: vm.run(p1, 1), 1))
        t2 = min(t2, best_of(lambda: vm.run(p2, 1), 1))
    return max(t2 - t1, 0.0) / k


def small_program(measured):
    p = QProg(4)
    for i in range(30):
        q = i % 4
        kind = i % 5
        if kind == 0:
            p << H(q)
        elif kind == 1:
            p << RX(q, 0.3 * i)
        elif kind == 2:
            p << CNOT(q, (q + 1) % 4)
        elif kind == 3:
            p << RZ(q, 0.1 * i)
        else:
            p << CZ(q, (q + 2) % 4)
    if measured:
        p << measure([0, 1, 2, 3], [0, 1, 2, 3])
    return p


def small_call_times(vm, calls=20000):
    """Microseconds per call: (built+run+read, run+read of a prebuilt program),
    for an unmeasured program (exact probabilities) and a measured one."""
    out = {}
    for measured in (False, True):
        prebuilt = small_program(measured)

        def run_read():
            for _ in range(calls):
                vm.run(prebuilt, 1024)
                vm.result().get_prob_dict()

        def build_run_read():
            for _ in range(calls // 4):
                p = small_program(measured)
                vm.run(p, 1024)
                vm.result().get_prob_dict()

        rr = best_of(run_read, 3) / calls * 1e6
        brr = best_of(build_run_read, 3) / (calls // 4) * 1e6
        out[measured] = (brr, rr)
    return out


def main(sizes=(20, 22, 24), fusion=False):
    threads = os.cpu_count() or 1
    print(f"tarvex3 simulator benchmark ({threads} cores; fusion {'on' if fusion else 'off'} for gate times)")
    print("ratio = gate time / time to stream the same amplitudes once (lower is better)")
    vm1 = CPUQVM()
    vm1.threads = 1
    vmN = CPUQVM()
    for vm in (vm1, vmN):
        vm.fusion = fusion
    header = f"{'qubits':>6} {'gate':>6} | {'1 thread ms':>11} {'stream ms':>9} {'ratio':>6} | {'%d threads ms' % threads:>12} {'stream ms':>9} {'ratio':>6}"
    print(header)
    print("-" * len(header))
    for n in sizes:
        s1 = Streamer(n, 1)
        sN = Streamer(n, threads)
        st1, stN = s1.time(), sN.time()
        s1.close()
        sN.close()
        del s1, sN
        k = 8 if n >= 24 else 32
        for name, make in GATES.items():
            g1 = gate_time(vm1, n, make, k)
            gN = gate_time(vmN, n, make, k)
            # A 10-controlled gate visits 1/1024 of the state: its time against
            # streaming the whole state means nothing.
            r1, rN = (f"{g1 / st1:>6.2f}", f"{gN / stN:>6.2f}") if name in STREAMING else ("     -", "     -")
            print(f"{n:>6} {name:>6} | {g1 * 1e3:>11.3f} {st1 * 1e3:>9.3f} {r1} | "
                  f"{gN * 1e3:>12.3f} {stN * 1e3:>9.3f} {rN}")
    print()
    vm = CPUQVM()
    vm.fusion = True
    for measured, (brr, rr) in small_call_times(vm).items():
        kind = "measured  " if measured else "unmeasured"
        print(f"4 qubits, 30 gates, 1024 shots, {kind}: built+run+read {brr:6.2f} us/call, "
              f"run+read (prebuilt) {rr:6.2f} us/call")
    print("targets: single-qubit gate at 24 qubits within 1.5x streaming; small-circuit call under 20 us")


if __name__ == "__main__":
    sizes = tuple(int(a) for a in sys.argv[1:]) or (20, 22, 24)
    main(sizes)
