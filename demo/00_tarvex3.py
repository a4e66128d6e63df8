"""tarvex3: circuits, programs, the simulator and its results."""
import numpy as np

from tarvex3.core import CNOT, CPUQVM, Encode, H, QCircuit, QProg, RX, draw_qprog, measure
from tarvex3.hamiltonian import PauliOperator
from tarvex3.intermediate_compiler import convert_qprog_to_halvaneir
from tarvex3.quantum_info import StateVector
from tarvex_alg.plugin import QFT


def main():
    prog = QProg(3)
    q = prog.qubits()
    ghz = QCircuit() << H(q[0]) << CNOT(q[0], q[1]) << CNOT(q[1], q[2])
    prog << ghz
    vm = CPUQVM()
    vm.run(prog, 1000)
    print("GHZ state, exact probabilities:", vm.result().get_prob_dict(q))
    measured = QProg(3) << ghz << measure(q, q)
    vm.run(measured, shots=1000)
    print("GHZ state, 1000 shots:", vm.result().get_counts())
    print(draw_qprog(measured))
    print(convert_qprog_to_halvaneir(measured))

    print("RX(2*pi) under control keeps its global phase -1:",
          np.round(StateVector(2).evolve(QCircuit() << H(0) << RX(1, 2 * np.pi).control(0)).ndarray(), 6))

    enc = Encode()
    data = np.array([0.5, -0.5, 0.5j, -0.5j])
    enc.amplitude_encode([0, 1], data)
    print("amplitude encoding of", data, "->", np.round(StateVector(2).evolve(enc.get_circuit()).ndarray(), 12))

    state = StateVector(3).evolve(QCircuit() << H(0) << QFT([0, 1, 2]))
    print("QFT of (|0> + |1>)/sqrt(2):", np.round(state.ndarray(), 4))

    h = 0.5 * PauliOperator({"": 1}) - 0.5 * PauliOperator({"Z0": 1})
    print("(I - Z0)/2 squared:", h * h)
