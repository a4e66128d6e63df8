"""Where the demo writes its figures: a directory named on the command line, or a fresh temporary one."""
import pathlib
import tempfile


def figure_directory(path=None):
    """`path` as a directory (made if missing) or, without one, a fresh temporary directory. Either is
    kept after the demo, so that its figures can be opened."""
    if path is None:
        return pathlib.Path(tempfile.mkdtemp(prefix="tarvex-demo-"))
    path = pathlib.Path(path)
    path.mkdir(parents=True, exist_ok=True)
    return path
