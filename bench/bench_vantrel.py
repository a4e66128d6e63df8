"""Cost of amplitude estimation on the preparation RY(q0, pi/3), X(q1) controlled by q0.

Run as `python bench/bench_vantrel.py` with the package importable (installed, or
PYTHONPATH=build/<dir>/pkg). The canonical estimator's program holds 2^m - 1
controlled Grover iterates on 2 + m qubits, each built anew with two calls of
the preparation builder; the times below are split into building the program
(Python side: builder calls, circuit construction) and the whole run. The last
line is one iterative run at epsilon 0.001.
"""
import time

import numpy as np

from tarvex3.core import QCircuit, RY, X
from tarvex_alg.Vantrel import IVantrel, Vantrel


def create_cir(qlist):
    cir = QCircuit()
    cir << RY(qlist[0], np.pi / 3) << X(qlist[1]).control([qlist[0]])
    return cir


class BuildOnly(Vantrel):
    """Times the construction of the iterates alone."""

    def build(self):
        work = list(range(self.qnumber))
        t = time.perf_counter()
        for i in range(self.n_anc):
            for _ in range(2 ** i):
                self._Q_cir(work).control([self.qnumber + i])
        return time.perf_counter() - t


def main():
    print(f"{'epsilon':>12} {'m':>3} {'iterates':>9} {'build s':>9} {'run s':>9} {'run/iterate us':>15}  estimate")
    for eps in (0.01, 0.001, 2.0 ** -14):
        est = Vantrel(operator_in=create_cir, qnumber=2, epsilon=eps, res_index=[0, 1], target_state="11")
        build = BuildOnly(operator_in=create_cir, qnumber=2, epsilon=eps, res_index=[0, 1], target_state="11").build()
        t = time.perf_counter()
        value = est.run()
        run = time.perf_counter() - t
        iterates = 2 ** est.n_anc - 1
        print(f"{eps:>12.6g} {est.n_anc:>3} {iterates:>9} {build:>9.3f} {run:>9.3f} {run / iterates * 1e6:>15.1f}  {value!r}")

    est = IVantrel(operator_in=create_cir, qnumber=2, epsilon=0.001, res_index=-1)
    t = time.perf_counter()
    value = est.run()
    run = time.perf_counter() - t
    print(f"iterative, epsilon 0.001: {run:.3f} s, {est.n_sum} shots, estimate {value:.6f} "
          f"in [{est.a_l:.6f}, {est.a_u:.6f}]")


if __name__ == "__main__":
    main()
