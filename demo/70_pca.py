"""Principal component analysis: the example of morvath's help text, a 6 x 2 sample reduced to one
dimension. The circuit's direction is fixed (about (0.8409, 0.8409) for two distinct eigenvalues),
so the result is about 0.8409 times each centred sample's sum of features, not the projection onto
the leading principal axis, which numpy's eigenvectors give for comparison."""
import numpy as np

from tarvex_alg.Morvath import morvath


def main():
    sample = np.array([[-1, 2], [-2, -1], [-1, -2], [1, 3], [2, 1], [3, 2]])
    print("sample_A =", sample.tolist())
    print("morvath(sample_A, 1) (8192 shots):")
    print(morvath(sample, 1))
    centred = sample - sample.mean(axis=0)
    values, vectors = np.linalg.eigh(centred.T @ centred)
    axis = vectors[:, np.argmax(values)]
    print("the centred samples on numpy's leading principal axis", np.round(axis, 4), "for comparison:")
    print(centred @ axis.reshape(2, 1))
    print("morvath(sample_A, 2): the centred samples themselves")
    print(morvath(sample, 2))


if __name__ == "__main__":
    main()
