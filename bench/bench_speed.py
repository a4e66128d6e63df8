"""Fused against unfused simulation, in one run.

Run as `python bench/bench_speed.py` with tarvex3 (and tarvex_alg for the
inverse QFT) importable. Prints for each workload the time with fusion on and
off (`CPUQVM().fusion`), their ratio, and where it makes sense the ratio to the
time this machine needs to stream the state once. Options: `--quick` skips the
24-qubit rows and uses a 12-qubit counting register.
"""
import math
import os
import sys
import time

import bench_core
from bench_core import Streamer, best_of
from tarvex3.core import CPUQVM, CZ, RX, RY, H, QCircuit, QProg, X, Z

try:
    from tarvex_alg.plugin import QFT
except ImportError:  # the helper package is optional here; the estimator needs it
    QFT = None
try:
    from tarvex_alg.Grover import Grover
except ImportError:
    Grover = None


def grover_program(n, marked):
    """H layer, then the optimal number of (oracle, diffusion) rounds."""
    qs = list(range(n))
    flips = QCircuit()
    for q in qs:
        if not marked >> q & 1:
            flips << X(q)
    mcz = Z(n - 1).control(qs[:-1])
    oracle = QCircuit()
    oracle << flips << mcz << flips
    diffusion = QCircuit()
    for q in qs:
        diffusion << H(q)
    for q in qs:
        diffusion << X(q)
    diffusion << mcz
    for q in qs:
        diffusion << X(q)
    for q in qs:
        diffusion << H(q)
    rounds = int(math.floor(math.pi / (4 * math.asin(1 / math.sqrt(2 ** n)))))
    prog = QProg(n)
    for q in qs:
        prog << H(q)
    for _ in range(rounds):
        prog << oracle << diffusion
    return prog, rounds


def estimator_program(counting, a=0.3):
    """Canonical amplitude estimation: counting register of H, counting qubit j
    controls 2^j copies of a 2-qubit Grover iterate, inverse QFT."""
    w0, w1 = counting, counting + 1
    theta = 2 * math.asin(math.sqrt(a))
    prep = QCircuit()
    prep << RY(w0, theta) << RY(w1, 1.1)
    iterate = QCircuit()
    iterate << CZ(w0, w1)                       # mark the good state |11>
    iterate << prep.dagger()
    iterate << X(w0) << X(w1) << CZ(w0, w1) << X(w0) << X(w1)  # reflect about |00>
    iterate << prep
    prog = QProg(counting + 2)
    prog << prep
    for j in range(counting):
        prog << H(j)
    for j in range(counting):
        controlled = iterate.control([j])
        for _ in range(2 ** j):
            prog << controlled
    prog << QFT(list(range(counting))).dagger()
    return prog


def compare(prog, label, repeat=3, stream=None, rounds=1):
    """Fused against unfused; with `stream`, also the fused time of one of
    `rounds` rounds in units of streaming the state once (passes per round)."""
    times = {}
    for fusion in (False, True):
        vm = CPUQVM()
        vm.fusion = fusion
        times[fusion] = best_of(lambda: vm.run(prog, 1), repeat)
    extra = ""
    if stream:
        extra = f"  fused round/stream {times[True] / rounds / stream:6.1f}"
    print(f"{label:<44} unfused {times[False] * 1e3:10.2f} ms  fused {times[True] * 1e3:9.2f} ms  "
          f"speed-up {times[False] / times[True]:6.2f}x{extra}")
    return times


def layer_program(n, copies):
    """`copies` layers of H and RX on every qubit: what fusion merges."""
    p = QProg(n)
    for _ in range(copies):
        for q in range(n):
            p << H(q) << RX(q, 0.4)
    return p


def main(quick=False):
    threads = os.cpu_count() or 1
    print(f"fused against unfused ({threads} cores)")
    print()
    print("== foundation benchmark, fusion off (single gates, as written) ==")
    bench_core.main((20, 22) if quick else (20, 22, 24), fusion=False)
    print()
    print("== 4 qubits, 30 gates, 1024 shots, per call from Python (tiny states run unfused either way) ==")
    for fusion in (False, True):
        vm = CPUQVM()
        vm.fusion = fusion
        for measured, (brr, rr) in bench_core.small_call_times(vm).items():
            kind = "measured  " if measured else "unmeasured"
            print(f"fusion {'on ' if fusion else 'off'} {kind}: built+run+read {brr:6.2f} us, run+read {rr:6.2f} us")
    print()
    layers = 4
    print(f"== {layers} layers of H and RX on every qubit (run minus an empty run of the same size), per layer ==")
    for n in ((20, 22) if quick else (20, 22, 24)):
        s = Streamer(n, threads)
        st = s.time()
        s.close()
        per = {}
        empty, prog = QProg(n), layer_program(n, layers)
        for fusion in (False, True):
            vm = CPUQVM()
            vm.fusion = fusion
            vm.run(empty, 1)
            base = best_of(lambda: vm.run(empty, 1), 3)
            per[fusion] = max(best_of(lambda: vm.run(prog, 1), 3) - base, 0) / layers
        # A difference of two runs within the noise of a run says nothing: no ratio then.
        noise = 0.05 * base
        if min(per.values()) * layers <= noise:
            print(f"{n} qubits: unfused {per[False] * 1e3:8.2f} ms  fused {per[True] * 1e3:8.2f} ms  "
                  f"(below the noise of a run, {noise * 1e3:.2f} ms: no ratio)")
        else:
            print(f"{n} qubits: unfused {per[False] * 1e3:8.2f} ms  fused {per[True] * 1e3:8.2f} ms  "
                  f"speed-up {per[False] / per[True]:5.2f}x  fused layer / stream {per[True] / st:5.2f}")
    print()
    print("== Grover search over 18 qubits, optimal rounds ==")
    prog, rounds = grover_program(18, 0b101101110010110101)
    s = Streamer(18, threads)
    st = s.time(21)
    s.close()
    print(f"{rounds} rounds; streaming the state once takes {st * 1e3:.3f} ms")
    compare(prog, "Grover 18 qubits, built from gates", repeat=2, stream=st, rounds=rounds)
    if Grover is not None:
        qs = list(range(18))
        prog = QProg(18)
        prog << Grover(mark_data=["101101110010110101"]).cir(q_input=qs, iternum=rounds)
        compare(prog, "Grover 18 qubits, tarvex_alg.Grover", repeat=2, stream=st, rounds=rounds)
    print()
    counting = 12 if quick else 14
    print(f"== canonical amplitude estimation, {counting} counting qubits ({2 ** counting - 1} controlled iterates) ==")
    if QFT is None:
        print("skipped: tarvex_alg.plugin is not importable")
    else:
        t = time.perf_counter()
        prog = estimator_program(counting)
        print(f"program built in {(time.perf_counter() - t) * 1e3:.1f} ms")
        compare(prog, f"estimator, {counting} counting qubits", repeat=1)
    print()
    print("targets: estimator >= 20x, Grover >= 3x, small program < 10 us per call, "
          "single-qubit gate at 24 qubits within 1.3x streaming")


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main(quick="--quick" in sys.argv)
