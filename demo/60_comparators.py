"""Comparators: the truth table of each comparator on small registers, run on the simulator one
basis state at a time (the probability that the result qubit reads 1)."""
from tarvex3.core import CPUQVM, QProg, X
from tarvex_alg.Dorvish import (int_comparator, interpolation_comparator, qft_comparator, qft_qubit_comparator,
                                qubit_comparator)

ORDER = ["geq", "g", "seq", "s"]
ALL = ORDER + ["eq", "neq"]


def result_probability(width, inputs, circuit, result):
    """P(result qubit = 1) after `circuit`, each (register, value) of `inputs` prepared with X gates."""
    prog = QProg(width)
    for register, value in inputs:
        for k, q in enumerate(register):
            if value >> k & 1:
                prog << X(q)
    prog << circuit
    machine = CPUQVM()
    machine.run(prog, 1)
    return machine.result().get_prob_dict([result])["1"]


def table(title, header, rows):
    print(title)
    print("  " + "".join(f"{h:>6}" for h in header))
    for row in rows:
        print("  " + "".join(f"{v:>6}" if isinstance(v, (int, str)) else f"{v:6.2f}" for v in row))
    print()


def main():
    state, anc = [0, 1], [2, 3]
    rows = [[x] + [round(result_probability(4, [(state, x)], int_comparator(2, state, anc, f), 3)) for f in ALL]
            for x in range(4)]
    table("int_comparator(2, [0, 1], [2, 3], function): register value x against 2", ["x"] + ALL, rows)

    rows = [[x] + [result_probability(4, [(state, x)], interpolation_comparator(1.3, state, anc, f), 3)
                   for f in ("g", "s")] for x in range(4)]
    table("interpolation_comparator(1.3, [0, 1], [2, 3], function): x stands for [x - 0.5, x + 0.5), "
          "so x = 1 lies above 1.3 with probability 0.2", ["x", "g", "s"], rows)

    r1, r2, anc1 = [0, 1], [2], [3]
    rows = [[a, b] + [round(result_probability(4, [(r1, a), (r2, b)], qubit_comparator(r1, r2, anc1, f), 3))
                      for f in ALL] for a in range(4) for b in range(2)]
    table("qubit_comparator([0, 1], [2], [3], function): a two-qubit a against a one-qubit b",
          ["a", "b"] + ALL, rows)

    rows = [[x] + [round(result_probability(3, [(state, x)], qft_comparator(2, state, [2], f), 2)) for f in ORDER]
            for x in range(4)]
    table("qft_comparator(2, [0, 1], [2], function): x against 2 in the Fourier basis", ["x"] + ORDER, rows)

    r1, r2 = [0, 1], [2, 3]
    rows = [[a, b] + [round(result_probability(5, [(r1, a), (r2, b)], qft_qubit_comparator(r1, r2, [4], f), 4))
                      for f in ORDER] for a in range(4) for b in range(4)]
    table("qft_qubit_comparator([0, 1], [2, 3], [4], function): a against b in the Fourier basis",
          ["a", "b"] + ORDER, rows)


if __name__ == "__main__":
    main()
