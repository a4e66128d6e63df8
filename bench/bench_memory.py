"""Peak memory of a run, in states.

Run as `python bench/bench_memory.py` with tarvex3 importable. Each kind of run
below runs in a fresh process; the figure is the rise of that process's peak
resident size (VmHWM in /proc/self/status) over the run, results read the
usual way, divided by the size of one state of n qubits (16 * 2^n bytes).
What is imported and built before the run (the interpreter, numpy, the
program) is not counted. Kinds:

- unmeasured:   run(prog, 1), then result().get_prob_dict([0, 1])
- end, 1000:    every qubit measured at the end, run(prog, 1000), get_counts()
- mid, 100:     a measurement in the middle, run(prog, 100), get_counts()
- mid, 1:       the same program, run(prog, 1)
- evolve:       s = StateVector(n).evolve(c), kept
- ndarray:      StateVector(n).evolve(c).ndarray(), kept

The floor is 1.0 for every kind but "mid, 100" (the state before the first
measurement and the one each shot works on: 2.0) and "ndarray" (the state and
the caller's copy: 2.0). A row is skipped where its peak would not fit in the
machine's available memory. Options: `--qubits 20 22 24` (default 20 to 28 in
steps of 2), `--mid-max N` (largest n for "mid, 100", whose 100 shots each copy
the state: default 26).
"""
import argparse
import os
import subprocess
import sys

CHILD = r"""
import sys
n, kind = int(sys.argv[1]), sys.argv[2]
from tarvex3.core import CNOT, CPUQVM, H, QCircuit, QProg, StateVector, X, measure


def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024


c = QCircuit()
for q in range(n):
    c << H(q)
for q in range(n - 1):
    c << CNOT(q, q + 1)
prog = QProg(n) << c
if kind == "end":
    prog << measure(list(range(n)), list(range(n)))
elif kind.startswith("mid"):
    prog << measure(0, 0) << X(0) << measure(0, 1)
vm = CPUQVM()
vm.memory_limit = 1 << 40
keep = []
before = hwm()
if kind == "unmeasured":
    vm.run(prog, 1)
    keep.append(vm.result().get_prob_dict([0, 1]))
elif kind == "end":
    vm.run(prog, 1000)
    keep.append(vm.result().get_counts())
elif kind == "mid100":
    vm.run(prog, 100)
    keep.append(vm.result().get_counts())
elif kind == "mid1":
    vm.run(prog, 1)
    keep.append(vm.result().get_counts())
elif kind == "evolve":
    keep.append(StateVector(n).evolve(c))
elif kind == "ndarray":
    keep.append(StateVector(n).evolve(c).ndarray())
print((hwm() - before) / (16 << n))
"""

KINDS = [
    ("unmeasured", "unmeasured", 1.0),
    ("end", "end, 1000", 1.0),
    ("mid100", "mid, 100", 2.0),
    ("mid1", "mid, 1", 1.0),
    ("evolve", "evolve", 1.0),
    ("ndarray", "ndarray", 2.0),
]


def available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qubits", type=int, nargs="+", default=[20, 22, 24, 26, 28])
    ap.add_argument("--mid-max", type=int, default=26)
    args = ap.parse_args()
    print(f"peak rise of a fresh process over the run, in states of 16 * 2^n bytes; qubits {args.qubits}")
    print(f"{'kind':<12}{'floor':>7}" + "".join(f"{n:>8}" for n in args.qubits))
    for kind, label, floor in KINDS:
        row = f"{label:<12}{floor:>7.1f}"
        for n in args.qubits:
            # Room for two states and a half, the most any kind held before it was bounded.
            if 2.5 * (16 << n) > 0.8 * available_bytes() or (kind == "mid100" and n > args.mid_max):
                row += f"{'-':>8}"
                continue
            out = subprocess.run([sys.executable, "-c", CHILD, str(n), kind], capture_output=True, text=True)
            if out.returncode != 0:
                sys.exit(f"{label} at {n} qubits failed:\n{out.stderr}")
            row += f"{float(out.stdout):>8.2f}"
        print(row, flush=True)
    print("'-': not run (the machine's available memory, or --mid-max)")


if __name__ == "__main__":
    main()
