"""QAOA building blocks: a Dicke state, an XY mixer that keeps its weight, and the SPSA minimiser."""
import numpy as np

from tarvex3.core import CPUQVM, QProg
from tarvex_alg.QAOA import prepare_dicke_state, xy_mixer, gontral_minimize


def main():
    n, k = 5, 2
    prog = QProg(n)
    prog << prepare_dicke_state(list(range(n)), k)
    machine = CPUQVM()
    machine.run(prog, 1)
    probs = machine.result().get_prob_dict(list(range(n)))
    print(f"Dicke state D({n}, {k}): every weight-{k} string has probability 1/C({n},{k}) = {1 / 10:.4f}")
    for bits, p in probs.items():
        if p > 1e-12:
            print(f"  {bits}  {p:.6f}")

    prog << xy_mixer([list(range(n))], "CXY")(list(range(n)), 0.4)
    machine.run(prog, 1)
    probs = machine.result().get_prob_dict(list(range(n)))
    outside = sum(p for bits, p in probs.items() if bits.count("1") != k)
    print(f"after a complete XY mixer: probability outside weight {k} = {outside:.2e}")

    target = np.array([0.5, -1.0, 2.0])

    def objective(x):
        return float(np.sum((x - target) ** 2))

    np.random.seed(1234)
    x = gontral_minimize(objective, [0.0, 0.0, 0.0], maxiter=200, A=20)
    print(f"gontral_minimize on |x - {target.tolist()}|^2 from the origin (200 iterations, 400 evaluations):")
    print(f"  x = {np.round(x, 4).tolist()}, objective = {objective(x):.2e}")

    np.random.seed(1234)
    x = gontral_minimize(objective, [0.0, 0.0, 0.0], bounds=[(0.0, 1.0)], maxiter=200)
    print(f"  within bounds [0, 1]: x = {np.round(x, 4).tolist()}")


if __name__ == "__main__":
    main()
