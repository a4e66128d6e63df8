"""Kernel learning: a small quantum kernel matrix for classification (QSVM) and quantum support
vector regression of a known function (Brevanor)."""
import numpy as np
from sklearn.metrics import r2_score

from tarvex_alg.Brevanor import Quantum_SVR
from tarvex_alg.QSVM import QuantumKernel_drumlet


def kernel_matrix():
    samples = np.array([[0.3, 0.4], [0.35, 0.4], [1.6, 2.2], [2.9, 0.2]])
    print("QuantumKernel_drumlet(n_qbits=2).evaluate on four two-feature samples")
    print("(shares of 1024 shots reading 00; rows 0 and 1 are close, so their entry is near 1):")
    matrix = QuantumKernel_drumlet(n_qbits=2).evaluate(samples)
    for features, row in zip(samples, matrix):
        print(f"  ({features[0]:.2f}, {features[1]:.2f})  " + "  ".join(f"{v:6.3f}" for v in row))
    test = np.array([[0.32, 0.41], [2.8, 0.25]])
    print("against two test samples (rows) -> the four training samples (columns):")
    for features, row in zip(test, QuantumKernel_drumlet(n_qbits=2).evaluate(test, samples)):
        print(f"  ({features[0]:.2f}, {features[1]:.2f})  " + "  ".join(f"{v:6.3f}" for v in row))


def regression():
    rng = np.random.default_rng(0)
    x = rng.uniform(0, 3, (40, 2))
    y = 2 * np.sin(x[:, 0]) + 1.5 * np.cos(x[:, 1])
    predicted, targets = Quantum_SVR(x, y).get_res()
    print("Quantum_SVR on 40 samples of y = 2 sin(x0) + 1.5 cos(x1), x uniform on [0, 3)^2:")
    for i in range(5):
        print(f"  x = ({x[i, 0]:.3f}, {x[i, 1]:.3f})  y = {targets[i]:7.4f}  predicted {predicted[i]:7.4f}")
    print(f"  R^2 on the training set: {r2_score(targets, predicted):.4f}")
    print("`python -m tarvex_alg.Brevanor` draws the regression surface of 100 random samples.")


def main():
    kernel_matrix()
    print()
    regression()


if __name__ == "__main__":
    main()
