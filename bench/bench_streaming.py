"""Large circuits and the variational path, as multiples of streaming the state.

Run as `python bench/bench_streaming.py` with tarvex3 and tarvex_alg importable.
Every figure is the time of the work divided by the time numpy needs to stream
the same state once (`a *= c` on a complex128 array: one read and one write of
every amplitude) on the same number of threads, measured in the same run. The
1-thread rows run in a child process bound to one processor, the all-threads
rows in one that may use every processor. Rows:

- 24 qubits, 200 random gates: 100 U3 with uniform angles on uniform qubits and
  100 CNOT on uniform distinct pairs, in random order (seeded); fused and
  unfused; the run minus an empty run of the same size (allocation and read-out
  cancel);
- 20 qubits, a U3 layer, the QFT and the inverse QFT (460 gates), likewise;
- 20-qubit QAOA, p = 3, the expectation of 40 ZZ and 20 Z terms through the
  QAOA driver (`QAOA(problem).expectation(angles)`, one whole call);
- 4 qubits, 30 gates, 1024 shots: microseconds per call from Python (built, run
  and read; and run and read of a prebuilt program).

Targets: 24-qubit random circuit at most 100x on 1 thread and 50x on all
threads; the QFT circuit at most 30x on all threads; the QAOA expectation at
most 40x on 1 thread and 20x on all threads; the small program under 20 us.
Options: `--quick` (fewer repeats), `--seed S`.
"""
import argparse
import json
import math
import os
import random
import subprocess
import sys

from tarvex3.core import CNOT, CPUQVM, CR, SWAP, U3, H, PauliOperator, QProg

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_core import Streamer, best_of, small_call_times  # noqa: E402


def random_circuit(n, seed):
    rng = random.Random(seed)
    gates = [U3(rng.randrange(n), *(rng.uniform(0, 2 * math.pi) for _ in range(3))) for _ in range(100)]
    gates += [CNOT(*rng.sample(range(n), 2)) for _ in range(100)]
    rng.shuffle(gates)
    prog = QProg(n)
    for g in gates:
        prog << g
    return prog


def qft_gates(qs):
    out = []
    for i in range(len(qs) - 1, -1, -1):
        out.append(H(qs[i]))
        for j in range(i - 1, -1, -1):
            out.append(CR(qs[j], qs[i], math.pi / 2 ** (i - j)))
    for i in range(len(qs) // 2):
        out.append(SWAP(qs[i], qs[len(qs) - 1 - i]))
    return out


def qft_circuit(n, seed):
    rng = random.Random(seed)
    prog = QProg(n)
    for q in range(n):
        prog << U3(q, *(rng.uniform(0, 2 * math.pi) for _ in range(3)))
    qft = qft_gates(list(range(n)))
    for g in qft:
        prog << g
    for g in reversed(qft):
        prog << g.dagger()
    return prog, n + 2 * len(qft)


def qaoa_problem(n, seed):
    rng = random.Random(seed)
    terms = {}
    while len(terms) < 40:
        a, b = sorted(rng.sample(range(n), 2))
        terms[f"Z{a} Z{b}"] = rng.uniform(-1, 1)
    for q in range(n):
        terms[f"Z{q}"] = rng.uniform(-1, 1)
    return PauliOperator(terms)


def run_time(prog, n, fusion, repeat):
    vm = CPUQVM()
    vm.fusion = fusion
    empty = QProg(n)
    vm.run(prog, 1)
    t_prog = t_empty = float("inf")
    for _ in range(repeat):  # interleaved: a busy machine inflates single samples
        t_prog = min(t_prog, best_of(lambda: vm.run(prog, 1), 1))
        t_empty = min(t_empty, best_of(lambda: vm.run(empty, 1), 1))
    return max(t_prog - t_empty, 0.0)


def child(threads, quick, seed):
    if threads == 1 and hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    nthreads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    repeat = 2 if quick else 4
    out = {"threads": nthreads}
    stream = {}
    for n in (20, 24):
        s = Streamer(n, nthreads)
        stream[n] = s.time(9)
        s.close()
    out["stream"] = stream
    prog = random_circuit(24, seed)
    out["random"] = {f: run_time(prog, 24, f, repeat) for f in (False, True)}
    prog, count = qft_circuit(20, seed)
    out["qft_gates"] = count
    out["qft"] = {f: run_time(prog, 20, f, repeat + 2) for f in (False, True)}
    from tarvex_alg.QAOA import QAOA
    qaoa = QAOA(qaoa_problem(20, seed))
    angles = [0.3, 0.5, 0.7, 0.2, 0.4, 0.6]
    qaoa.expectation(angles)
    out["qaoa"] = best_of(lambda: qaoa.expectation(angles), repeat + 3)
    if threads == 1:
        vm = CPUQVM()
        times = small_call_times(vm, calls=5000 if quick else 20000)
        out["small"] = times[True]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--child", type=int, default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child is not None:
        print(json.dumps(child(args.child, args.quick, args.seed)))
        return
    print(f"multiples of streaming the state once (numpy a *= c) on the same threads; seed {args.seed}")
    results = {}
    for threads in (1, 0):
        cmd = [sys.executable, os.path.abspath(__file__), "--child", str(threads), "--seed", str(args.seed)]
        if args.quick:
            cmd.append("--quick")
        env = dict(os.environ)
        if threads == 1:
            env["OMP_NUM_THREADS"] = "1"  # builds on OpenMP ignore the processor mask
        p = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if p.returncode != 0:
            sys.exit(p.stdout + p.stderr)
        results[threads] = json.loads(p.stdout.strip().splitlines()[-1])
    one, every = results[1], results[0]
    print(f"threads: 1 and {every['threads']}")
    for r in (one, every):
        print(f"  {r['threads']} thread(s): streaming 2^20 takes {r['stream']['20'] * 1e3:.3f} ms, "
              f"2^24 {r['stream']['24'] * 1e3:.3f} ms")
    print()
    rows = []

    def row(label, seconds, r, n, target=None):
        ratio = seconds / r["stream"][str(n)]
        rows.append((label, seconds, ratio, target))

    for r in (one, every):
        t = r["threads"]
        row(f"24 qubits, 200 random gates, fused, {t} thr", r["random"]["true"], r, 24, 100 if t == 1 else 50)
        row(f"24 qubits, 200 random gates, unfused, {t} thr", r["random"]["false"], r, 24)
    for r in (every, one):
        t = r["threads"]
        row(f"20 qubits, U3 + QFT + QFT^-1 ({r['qft_gates']} gates), fused, {t} thr", r["qft"]["true"], r, 20,
            30 if r is every else None)
        row(f"20 qubits, U3 + QFT + QFT^-1, unfused, {t} thr", r["qft"]["false"], r, 20)
    for r in (one, every):
        t = r["threads"]
        row(f"20-qubit QAOA p=3, 40 ZZ + 20 Z, expectation, {t} thr", r["qaoa"], r, 20, 40 if r is one else 20)
    print(f"{'work':<58} {'time':>11} {'x stream':>9} {'target':>7}")
    for label, seconds, ratio, target in rows:
        tgt = f"<= {target}" if target else ""
        print(f"{label:<58} {seconds * 1e3:8.2f} ms {ratio:8.1f}x {tgt:>7}")
    brr, rr = one["small"]
    print(f"{'4 qubits, 30 gates, 1024 shots, measured: per call':<58} {rr:8.2f} us (built, run and read: "
          f"{brr:.2f} us)  target < 20 us")


if __name__ == "__main__":
    main()
