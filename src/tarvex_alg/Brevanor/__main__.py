"""`python -m tarvex_alg.Brevanor [--save FILE]`: the regression demonstration of the Brevanor module.

A compiled module cannot be run with `python -m` itself, so this entry point runs its demonstration:
100 random two-feature samples fitted by Quantum_SVR and drawn as a 3-D figure. With --save the figure
is drawn with matplotlib's non-interactive Agg backend and written to FILE, in the format that FILE's
extension names as matplotlib's savefig reads it (without an extension, PNG to FILE.png), instead of being
shown in a window. FILE is checked before anything is computed: a missing directory, an extension matplotlib
does not know or a format it cannot write here is reported as a usage error (exit status 2). Without --save
and without a display (a headless machine, or MPLBACKEND naming a non-interactive backend such as Agg) the
figure could not be shown: that is reported the same way, with how to save it, before anything is computed.
"""
import argparse
import io
import os
import warnings


def _save_target(parser, path):
    """The file that savefig(path) writes, and its format, as matplotlib reads a file name: the extension
    after the last dot, in any case; without one the default format (PNG), whose extension is appended.
    Whatever would keep the figure from being written is reported through `parser` (exit status 2)."""
    import matplotlib
    from matplotlib.backend_bases import FigureCanvasBase
    from matplotlib.figure import Figure

    if not path:
        parser.error("argument --save: the file name is empty")
    extension = os.path.splitext(path)[1][1:].lower()
    if not extension:
        extension = matplotlib.rcParams["savefig.format"]
        path = path.rstrip(".") + "." + extension
    if os.path.isdir(path):
        parser.error(f"argument --save: '{path}' is a directory")
    directory = os.path.dirname(path) or os.curdir
    if not os.path.isdir(directory):
        if os.path.exists(directory):
            parser.error(f"argument --save: '{directory}' is not a directory")
        parser.error(f"argument --save: directory '{directory}' does not exist")
    if not os.access(directory, os.W_OK | os.X_OK):
        parser.error(f"argument --save: directory '{directory}' is not writable")

    formats = FigureCanvasBase.get_supported_filetypes()
    if extension not in formats:
        parser.error(f"argument --save: unknown file extension '.{extension}' "
                     f"(matplotlib writes {', '.join(sorted(formats))})")
    # A format may need more than matplotlib (PGF needs a TeX installation): a small figure tells.
    trial = Figure(figsize=(1, 1))
    trial.text(0.5, 0.5, "y")
    try:
        trial.savefig(io.BytesIO(), format=extension)
    except Exception as e:  # whatever fails here would fail on the real figure, minutes later
        parser.error(f"argument --save: cannot write {extension} files here: {e}")
    return path


def _can_show():
    """Whether pyplot.show() can put a figure on a screen: not under matplotlib's non-interactive backends,
    such as Agg, which matplotlib also falls back to where there is no display."""
    import matplotlib
    backend = matplotlib.get_backend().lower()
    try:
        from matplotlib.backends import BackendFilter, backend_registry
    except ImportError:  # matplotlib before 3.9
        from matplotlib.rcsetup import non_interactive_bk as non_interactive
    else:
        non_interactive = backend_registry.list_builtin(BackendFilter.NON_INTERACTIVE)
    return backend not in non_interactive


def main(argv=None, namespace=None):
    parser = argparse.ArgumentParser(
        prog="python -m tarvex_alg.Brevanor",
        description="Fit quantum support vector regression to 100 random samples of "
                    "y = 2 sin(x0) + 1.5 cos(x1) and draw the regression surface.")
    parser.add_argument("--save", metavar="FILE",
                        help="write the figure to FILE, in the format its extension names (png, pdf, svg, ...; "
                             "without one, PNG to FILE.png), instead of opening a window")
    args = parser.parse_args(argv)
    saving = args.save is not None
    if saving:
        target = _save_target(parser, args.save)

    import matplotlib
    if saving:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    if not saving and not _can_show():
        parser.error(f"no display is available to show the figure (matplotlib's backend is "
                     f"'{matplotlib.get_backend()}', which opens no window); use --save FILE to write it to a "
                     f"file, such as --save surface.png")

    from .Brevanor import _demonstration

    with warnings.catch_warnings():
        if saving:
            # Agg cannot open a window; the figure is written below instead.
            warnings.filterwarnings("ignore", message=".*non-interactive.*cannot be shown")
        _demonstration(namespace if namespace is not None else {})
    if saving:
        plt.gcf().savefig(target)
        print(f"figure written to {target}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(namespace=globals()))
