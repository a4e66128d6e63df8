"""Grover search for marked bit strings, and Grover adaptive search for the minimum of
x0*x1 + x0 - x1 (the example of GroverAdaptiveSearch's help text)."""
import numpy as np

from tarvex3.core import CPUQVM, QCircuit, QProg, CR, H, SWAP, U1, Z
from tarvex_alg.Grover import Grover, GroverAdaptiveSearch, iter_analysis, iter_num


def grover_search():
    n, marked = 4, ["0110", "1011"]
    k = iter_num(n, len(marked))
    prob, theta = iter_analysis(n, len(marked), k)
    q = QProg(n).qubits()
    machine = CPUQVM()
    machine.run(QProg(n) << Grover(mark_data=marked).cir(q_input=q, iternum=k), 1)
    probs = machine.result().get_prob_dict(q)
    print(f"Grover search on {n} qubits for {marked}: {k} iterations (iter_num), "
          f"predicted success probability {prob:.6f}, rotation angle {theta:.6f}")
    for bits, p in probs.items():
        print(f"  {bits}  {p:.6f}{'  <- marked' if bits in marked else ''}")
    print(f"  probability of a marked string: {sum(probs[s] for s in marked):.6f}")


def iqft(q):
    cir = QCircuit()
    for i in range(len(q) // 2):
        cir << SWAP(q[i], q[len(q) - 1 - i])
    for j in range(len(q)):
        for k in range(j):
            cir << CR(q[k], q[j], -np.pi / 2 ** (j - k))
        cir << H(q[j])
    return cir


def oracle(qubits, current_min):
    # Writes x0*x1 + x0 - x1 - current_min in two's complement into the value register; its
    # sign bit flips the phase of the better states, then the encoding is undone.
    x, val = qubits[:2], qubits[2:]
    m = len(val)
    cir = QCircuit()
    for q in val:
        cir << H(q)
    for k, q in enumerate(val):
        a = 2 * np.pi * 2 ** k / 2 ** m
        cir << U1(q, -current_min * a)
        cir << U1(q, a).control([x[0]]) << U1(q, -a).control([x[1]])
        cir << U1(q, a).control([x[0], x[1]])
    cir << iqft(val)
    return QCircuit() << cir << Z(val[-1]) << cir.dagger()


def size(current_min):
    return 2 if current_min == 0 else 3


def value(bits):
    x = [int(c) for c in bits[::-1]]
    return x[0] * x[1] + x[0] - x[1]


def adaptive_search():
    print("Grover adaptive search: minimise x0*x1 + x0 - x1 from init_value 0 on n_index = 2")
    gas = GroverAdaptiveSearch(init_value=0, n_index=2, oracle_circuit=oracle)
    result = gas.run(continue_times=3, n_value_function=size, value_function=value, process_show=True)
    print("result:", result)


def main():
    grover_search()
    print()
    adaptive_search()


if __name__ == "__main__":
    main()
