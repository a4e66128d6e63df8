"""Runs every demo section (demo/NN_*.py) in order and prints what each shows.

`python demo/run_all.py [--figures DIR]`: the sections that draw write their figures into DIR (made if
missing), by default into a fresh temporary directory, and the demo prints where they went."""
import argparse
import importlib.util
import inspect
import pathlib
import sys

from figures import figure_directory


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python demo/run_all.py",
                                     description="Run every section of the demo in order.")
    parser.add_argument("--figures", metavar="DIR",
                        help="write the figures into DIR (made if missing) instead of a fresh temporary directory")
    args = parser.parse_args(argv)
    try:
        figures = figure_directory(args.figures)
    except OSError as e:
        parser.error(f"argument --figures: {e}")

    here = pathlib.Path(__file__).resolve().parent
    sections = sorted(p for p in here.glob("[0-9][0-9]_*.py"))
    for path in sections:
        print("=" * 72)
        print(f"== {path.stem}")
        print("=" * 72)
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        if "figures" in inspect.signature(module.main).parameters:
            module.main(figures=figures)
        else:
            module.main()
        print()
    print(f"The demo's figures are in {figures}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
