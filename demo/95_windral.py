"""Feature selection: the Feature_Selection help text's example on six features, checked against a
brute-force search of the same objective, with its loss plot saved as a PNG."""
import itertools

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from figures import figure_directory  # noqa: E402
from tarvex_alg.VoRIV import Feature_Selection, plot_loss  # noqa: E402


def save_loss_plot(his, path):
    """plot_loss shows, then clears the figure: save it where it would be shown."""
    show = plt.show
    plt.show = lambda *args, **kwargs: plt.savefig(path, dpi=80)
    try:
        plot_loss(his)
    finally:
        plt.show = show


def brute_force(quadratic, linear, select_num):
    """The cost of every selection of select_num features, cheapest first."""
    m = len(linear)
    costs = {}
    for sel in itertools.combinations(range(m), select_num):
        x = np.zeros(m)
        x[list(sel)] = 1
        costs[sel] = float(x @ quadratic @ x + linear @ x)
    return dict(sorted(costs.items(), key=lambda item: item[1]))


def rank_of(choice, costs):
    chosen = tuple(j for j, bit in enumerate(choice) if bit)
    return list(costs).index(chosen) + 1


def main(figures=None):
    # The help text's example; the data are drawn from a seeded generator so the run repeats.
    np.random.seed(7)
    m, select_num = 6, 3
    linear = np.random.random(m)
    C = np.random.random((m, m))
    quadratic = (C + C.T) / 2
    fs = Feature_Selection(quadratic, linear, select_num)
    ini_para = np.random.random(int(m / 2) * m) * np.pi
    his, choice, dic = fs.get_his_res(ini_para)

    print(f"{m} features, select {select_num}; cost x^T Q x + linear . x, Q = (C + C^T)/2, C and linear uniform")
    print(f"expected cost: {his[0]:.4f} at the start, {his[-1]:.4f} after 200 SPSA steps "
          f"({len(fs.l1)} loss evaluations)")
    print(f"choice: {choice} -> features {[j for j in range(m) if choice[j]]}")
    print("most probable selections:")
    for key, p in dic.items():
        print(f"  {key}  {p:.3f}")

    # Brute force over all C(6, 3) = 20 selections of the same objective.
    costs = brute_force(quadratic, linear, select_num)
    best = next(iter(costs))
    rank = rank_of(choice, costs)
    print(f"brute-force minimum: features {list(best)}, cost {costs[best]:.4f}")
    print(f"chosen features cost {costs[tuple(j for j in range(m) if choice[j])]:.4f}: rank {rank} of "
          f"{len(costs)} ({'the minimum' if rank == 1 else 'not the minimum'})")

    # The same check on more problems of this size: the training (200 steps at a = 0.1) moves the
    # distribution only so far from its start, so the choice is often near, not at, the minimum.
    # get_his_res reseeds numpy's global generator (1234) on every call, so these problems come
    # from a generator of their own: drawn from the global one they would all be the same.
    rng = np.random.default_rng(7)
    ranks = []
    for _ in range(10):
        linear = rng.random(m)
        C = rng.random((m, m))
        quadratic = (C + C.T) / 2
        ini_para = rng.random(int(m / 2) * m) * np.pi
        _, choice, _ = Feature_Selection(quadratic, linear, select_num).get_his_res(ini_para)
        ranks.append(rank_of(choice, brute_force(quadratic, linear, select_num)))
    print(f"10 more random problems: ranks of the choice among 20 selections {ranks}; "
          f"the minimum in {ranks.count(1)}, median rank {np.median(ranks):g}")

    path = figure_directory(figures) / "windral_loss.png"
    save_loss_plot(his, path)
    print(f"loss plot saved to {path} ({path.stat().st_size} bytes)")


if __name__ == "__main__":
    main()
