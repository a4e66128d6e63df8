"""Amplitude estimation: the canonical and the iterative estimator on one preparation."""
import numpy as np

from tarvex3.core import QCircuit, QProg, RY, X
from tarvex_alg import Vantrel


def create_cir(qlist):
    # RY(q0, pi/3) then X on q1 controlled by q0: P(q0 = 1 and q1 = 1) = P(q1 = 1) = sin^2(pi/6) = 0.25.
    cir = QCircuit()
    cir << RY(qlist[0], np.pi / 3) << X(qlist[1]).control([qlist[0]])
    return cir


def main():
    prog = QProg(2)
    prog << create_cir(prog.qubits())
    print("The preparation (true probability of '11': 0.25):")
    print(prog)

    canonical = Vantrel.Vantrel(operator_in=create_cir, qnumber=2, epsilon=0.01, res_index=[0, 1], target_state="11")
    # the estimates are numpy floats; float() prints every digit of each as a plain number
    value = canonical.run()
    print(f"Canonical estimate with {canonical.n_anc} counting qubits: {float(value)}")
    print(f"  = sin^2(21*pi/128) = {float(np.sin(21 * np.pi / 128) ** 2)} (the same on every run)")
    zeros = Vantrel.Vantrel(operator_in=create_cir, qnumber=2, epsilon=0.01, res_index=[0, 1], target_state="00")
    print(f"Canonical estimate of '00' (true 0.75): {float(zeros.run())}")

    iterative = Vantrel.IVantrel(operator_in=create_cir, qnumber=2, epsilon=0.01, res_index=-1)
    for i in range(3):
        value = iterative.run()
        print(f"Iterative estimate, run {i + 1}: {value:.6f}, interval [{iterative.a_l:.6f}, {iterative.a_u:.6f}], "
              f"shots so far {iterative.n_sum}")


if __name__ == "__main__":
    main()
