"""Association-rule mining: the example transaction file shipped with tarvex_alg.Bristane, the
transactions that the quantum search finds for each item against those that hold it, and the mined rules
against rules counted from the transactions directly."""
import itertools
import os

import tarvex_alg.Bristane
from tarvex3.core import CPUQVM, QProg
from tarvex_alg.Bristane import QuantumAssociationRulesMining

MIN_SUPPORT, MIN_CONF = 0.2, 0.5


def read_transactions():
    path = os.path.join(os.path.dirname(tarvex_alg.Bristane.__file__), "example_transactions.txt")
    with open(path) as f:
        return [[name.strip() for name in line.split(",")] for line in f if line.strip()]


def counted_rules(transactions):
    """Every rule with one consequent, its confidence counted from the transactions."""
    def support(items):
        return sum(1 for t in transactions if set(items) <= set(t)) / len(transactions)

    names = sorted(set(itertools.chain(*transactions)))
    rules = {}
    for k in range(2, len(names) + 1):
        for s in itertools.combinations(names, k):
            if support(s) < MIN_SUPPORT:
                continue
            for effect in s:
                cause = [x for x in s if x != effect]
                conf = round(support(s) / support(cause), 2)
                if conf >= MIN_CONF:
                    rules[",".join(cause) + "->" + effect] = conf
    return rules


def main():
    transactions = read_transactions()
    print(f"example_transactions.txt: {len(transactions)} transactions")
    for n, t in enumerate(transactions):
        print(f"  {n}: {', '.join(t)}")

    miner = QuantumAssociationRulesMining(transactions, MIN_SUPPORT, MIN_CONF)
    print(f"\nregisters: {miner.number_qubits} qubits (index {miner.index_qubit_number}, "
          f"digit {miner.digit_qubit_number}), {miner._iter_number()} walk steps per search")
    miner.machine = CPUQVM()
    qubits = QProg(miner.number_qubits).qubits()
    print("transactions found by the search of each item, and those that hold it:")
    for item, name in miner.items_dict.items():
        found = sorted({n for n, _ in miner._get_result(qubits, [], 0, item, miner._iter_number(), None, "", "CPU")})
        holding = [n for n, t in enumerate(transactions) if name in t]
        print(f"  {name:<7} found {found}  holding {holding}")

    rules = miner.run()
    print(f"\nrules with min_support {MIN_SUPPORT} and min_conf {MIN_CONF}:")
    for key, conf in rules.items():
        print(f"  {key:<15} {conf:.2f}")
    print(f"counted from the transactions directly: {'the same' if rules == counted_rules(transactions) else 'DIFFERENT'}")


if __name__ == "__main__":
    main()
