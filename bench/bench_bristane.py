"""Association-rule mining: whole mining runs and their item searches.

Run as `python bench/bench_bristane.py` with tarvex3 and tarvex_alg importable (installed, or
PYTHONPATH=build/<dir>/pkg). Mines tables of 2 items x 2 transactions (8 qubits), 5 x 10 (19 qubits) and
8 x 16 (20 qubits), each item in one to four transactions, first on a simulator with one thread, then on
the simulator as the miner makes it (`CPUQVM()`, every core). For each run it prints the qubits, the gates of
one search program, the run's time, and per search its time next to the time this machine needs to read and
write the search's whole state once (measured in the same run, with the same number of threads): their
quotient is what a search costs in passes over its state. Most gates of a search are X gates; those without
controls pass over the whole state, the controlled ones visit only the amplitudes whose controls are 1.
`--quick` leaves out the 8 x 16 table.
"""
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_core import Streamer  # noqa: E402
import tarvex_alg.Bristane.bristane as bristane  # noqa: E402
from tarvex3.core import CPUQVM  # noqa: E402
from tarvex_alg.Bristane import QuantumAssociationRulesMining  # noqa: E402


def table(items, transactions, seed):
    rng = random.Random(seed)
    rows = [[] for _ in range(transactions)]
    for k in range(items):
        for n in rng.sample(range(transactions), rng.randint(1, min(4, transactions))):
            rows[n].append(f"item{k}")
    return rows


class Timed(QuantumAssociationRulesMining):
    """The miner, noting each search's time and gate counts."""

    def _iter_cir(self, qlist, clist, position, locating_number, _iter_number, show, file_name, machine_type):
        step = self._gk_cir(qlist, position, locating_number).operations()
        prep = self.index_qubit_number + 3
        self.gates = prep + _iter_number * len(step)
        self.whole_state_gates = prep + _iter_number * sum(1 for op in step if not op[2])
        t = time.perf_counter()
        result = super()._iter_cir(qlist, clist, position, locating_number, _iter_number, show, file_name,
                                   machine_type)
        self.search_times.append(time.perf_counter() - t)
        return result


def mine(data):
    miner = Timed(data, min_support=0.1, min_conf=0.3)
    miner.search_times = []
    t = time.perf_counter()
    try:
        rules = len(miner.run())
    except ValueError:  # no rule reaches the thresholds
        rules = 0
    return miner, time.perf_counter() - t, rules


def main(quick=False):
    cores = os.cpu_count() or 1
    sizes = [(2, 2), (5, 10)] + ([] if quick else [(8, 16)])
    made = CPUQVM
    print(f"association-rule mining, min_support 0.1, min_conf 0.3, {cores} cores on this machine")
    print(f"{'threads':>7} {'table':>6} {'qubits':>6} {'steps':>5} {'gates':>6} {'whole':>6} | {'run s':>7} "
          f"{'searches':>8} {'mean s':>7} {'stream ms':>9} {'passes':>7} {'rules':>5}")
    try:
        for threads in (1, 0):
            def machine():
                vm = made()
                vm.threads = threads
                return vm

            # The miner looks the simulator up in its module when it runs.
            bristane.CPUQVM = machine
            for items, transactions in sizes:
                data = table(items, transactions, seed=items * 100 + transactions)
                miner, seconds, rules = mine(data)
                n = miner.number_qubits
                streamer = Streamer(n, threads or cores)
                stream = streamer.time()
                streamer.close()
                mean = sum(miner.search_times) / len(miner.search_times)
                # Below 14 qubits a pass over the state is shorter than a call into the simulator.
                passes = f"{mean / stream:>7.0f}" if n >= 14 else f"{'-':>7}"
                print(f"{threads or cores:>7} {f'{items}x{transactions}':>6} {n:>6} {miner._iter_number():>5} "
                      f"{miner.gates:>6} {miner.whole_state_gates:>6} | {seconds:>7.2f} "
                      f"{len(miner.search_times):>8} {mean:>7.3f} {stream * 1e3:>9.3f} {passes} "
                      f"{rules:>5}", flush=True)
    finally:
        bristane.CPUQVM = made
    print("gates: of the last search program; whole: of them, those without controls (a pass over the whole "
          "state each, before fusion); passes: mean search time / one pass over the state")


if __name__ == "__main__":
    main(quick="--quick" in sys.argv[1:])
