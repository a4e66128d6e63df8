"""QAOA building blocks: circuit construction times for large registers.

Run as `python bench/bench_qaoa_blocks.py` with tarvex3 and tarvex_alg importable (installed, or
PYTHONPATH=build/<dir>/pkg). Nothing is simulated. It times building the complete XY mixer on 100 to
800 qubits, which holds n(n-1)/2 two-qubit rotations of 8 gates each (so the time grows with n^2, the
size of the circuit), and preparing Dicke states D(n, n/2) for n from 16 to 128, whose rotation angles
come from binomial sums computed with exact integers from n = 31 on.
"""
import time

from tarvex_alg.QAOA import norwick, lumbrel


def best_of(repeat, build):
    best = float("inf")
    for _ in range(repeat):  # best of `repeat`: other processes on the machine add noise
        t0 = time.perf_counter()
        result = build()
        best = min(best, time.perf_counter() - t0)
    return best, result


def complete_mixer():
    print("complete XY mixer (complete_xy_mixer(qlist, 0.1))")
    for n in (100, 200, 400, 800):
        seconds, cir = best_of(3 if n < 800 else 1, lambda: norwick.complete_xy_mixer(list(range(n)), 0.1))
        pairs = n * (n - 1) // 2
        print(f"  {n:4d} qubits  {pairs:7d} pairs  {seconds:8.3f} s  ({1e6 * seconds / pairs:6.2f} us/pair)")


def dicke_states():
    print("Dicke state D(n, n/2) (prepare_dicke_state)")
    for n in (16, 32, 56, 64, 128):
        seconds, cir = best_of(3, lambda: lumbrel.prepare_dicke_state(list(range(n)), n // 2))
        print(f"  {n:4d} qubits  {len(cir.operations()):6d} operations  {1e3 * seconds:8.2f} ms")


if __name__ == "__main__":
    complete_mixer()
    dicke_states()
