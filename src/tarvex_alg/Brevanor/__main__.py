"""`python -m tarvex_alg.Brevanor [--save FILE]`: the regression demonstration of the Brevanor module.

A compiled module cannot be run with `python -m` itself, so this entry point runs its demonstration:
100 random two-feature samples fitted by Quantum_SVR and drawn as a 3-D figure. With --save the figure
is drawn with matplotlib's non-interactive Agg backend and written to FILE as a PNG instead of being
shown in a window.
"""
import argparse
import warnings


def main(argv=None, namespace=None):
    parser = argparse.ArgumentParser(
        prog="python -m tarvex_alg.Brevanor",
        description="Fit quantum support vector regression to 100 random samples of "
                    "y = 2 sin(x0) + 1.5 cos(x1) and draw the regression surface.")
    parser.add_argument("--save", metavar="FILE",
                        help="write the figure to FILE as a PNG instead of opening a window")
    args = parser.parse_args(argv)

    import matplotlib
    if args.save:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from .Brevanor import _demonstration

    with warnings.catch_warnings():
        if args.save:
            # Agg cannot open a window; the figure is written below instead.
            warnings.filterwarnings("ignore", message=".*non-interactive.*cannot be shown")
        _demonstration(namespace if namespace is not None else {})
    if args.save:
        plt.gcf().savefig(args.save, format="png")
        print(f"figure written to {args.save}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(namespace=globals()))
