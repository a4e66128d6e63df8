"""Clustering and sparse state encoding: quantum k-means on three well-separated blobs, compared
with the true labels, and the QSpare_Code help text's normal density encoded through its largest
Fourier and Walsh coefficients, with the comparison plot saved as a PNG."""
import contextlib
import io

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from sklearn.metrics import adjusted_rand_score  # noqa: E402

from figures import figure_directory  # noqa: E402
from tarvex_alg.Faldren import QSpare_Code  # noqa: E402
from tarvex_alg.QKmeans import Rilbeck  # noqa: E402


def kmeans_blobs():
    rng = np.random.default_rng(2024)
    centres = np.array([[-0.6, -0.6], [0.6, -0.3], [0.0, 0.7]])
    x = np.vstack([c + 0.07 * rng.standard_normal((40, 2)) for c in centres])
    labels = np.repeat([0, 1, 2], 40)

    np.random.seed(0)  # the starting and restart centres come from numpy's global generator
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        centers, clusters = Rilbeck(3).fit(x)
    restarts = out.getvalue().count("CALCULATE ERROR!RECALCULATE!")
    print(f"Rilbeck(3).fit on three blobs of 40 points (deviation 0.07): {restarts} restart(s)")
    print(f"  adjusted Rand index against the true labels: {adjusted_rand_score(labels, clusters):.4f}")
    for i in range(3):
        members = clusters == i
        blob = np.bincount(labels[members], minlength=3).argmax()
        print(f"  cluster {i}: {members.sum():3d} points, centre ({centers[i, 0]:+.3f}, {centers[i, 1]:+.3f}), "
              f"blob {blob} centred at ({centres[blob, 0]:+.2f}, {centres[blob, 1]:+.2f})")


def normal_density():
    x = np.linspace(-3, 3, 2 ** 10)
    density = np.exp(-x ** 2 / 2) / np.sqrt(2 * np.pi)
    return x, (density / np.linalg.norm(density)) ** 2


def total_variation(res, prob):
    return 0.5 * np.abs(np.asarray(res) - prob).sum()


def sparse_encoding(figures):
    x, prob = normal_density()
    cuts = (4, 8, 20, 40, 80, 1024)
    print("QSpare_Code on a standard normal density over 2^10 points: total variation distance to the input")
    print("  cut   " + "".join(f"{c:>10d}" for c in cuts))
    for mode in ("fourier", "walsh"):
        tv = [total_variation(QSpare_Code(prob, cut_length=c, mode=mode).Quantum_Res(), prob) for c in cuts]
        print(f"  {mode:7s}" + "".join(f"{t:10.2e}" for t in tv))

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(7, 6), sharex=True)
    top.plot(x, prob, "k", lw=3, alpha=0.3, label="input")
    for mode, cut in (("fourier", 4), ("walsh", 8)):
        top.plot(x, QSpare_Code(prob, cut_length=cut, mode=mode).Quantum_Res(), label=f"{mode}, cut {cut}")
    top.set_ylabel("probability")
    top.legend()
    for mode, cut in (("fourier", 20), ("walsh", 80)):  # the help text's two settings
        res = np.asarray(QSpare_Code(prob, cut_length=cut, mode=mode).Quantum_Res())
        bottom.plot(x, res - prob, lw=0.8, label=f"{mode}, cut {cut}")
    bottom.set_xlabel("x")
    bottom.set_ylabel("result - input")
    bottom.legend()
    fig.tight_layout()
    path = figures / "faldren_comparison.png"
    fig.savefig(path, dpi=80)
    plt.close(fig)
    print(f"  coarse approximations, and the deviation of the help text's two settings: {path}")


def main(figures=None):
    kmeans_blobs()
    print()
    sparse_encoding(figure_directory(figures))


if __name__ == "__main__":
    main()
