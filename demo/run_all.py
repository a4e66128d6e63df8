"""Runs every demo section (demo/NN_*.py) in order and prints what each shows."""
import importlib.util
import pathlib
import sys


def main():
    here = pathlib.Path(__file__).resolve().parent
    sections = sorted(p for p in here.glob("[0-9][0-9]_*.py"))
    for path in sections:
        print("=" * 72)
        print(f"== {path.stem}")
        print("=" * 72)
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.main()
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
