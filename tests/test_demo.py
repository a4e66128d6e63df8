"""The demo (demo/run_all.py) runs through, prints numbers as numbers, and writes its figures only
into the directory it is given, or a fresh temporary one, and says where."""
import importlib.util
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from helpers import interpreter_env

DEMO = Path(__file__).resolve().parents[1] / "demo"
FIGURES = ["faldren_comparison.png", "windral_loss.png"]


def test_the_demo_prints_numbers_and_writes_its_figures_where_it_is_told(tmp_path):
    figures, temporary = tmp_path / "figures", tmp_path / "tmp"
    temporary.mkdir()
    done = subprocess.run([sys.executable, str(DEMO / "run_all.py"), "--figures", str(figures)],
                          env=dict(interpreter_env(), TMPDIR=str(temporary)), capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr[-5000:]
    assert re.findall(r"\bnp\.\w+\(", done.stdout) == []  # no np.float64(0.53), np.int64(3)
    assert sorted(p.name for p in figures.iterdir()) == FIGURES
    assert all((figures / name).read_bytes().startswith(b"\x89PNG") for name in FIGURES)
    assert done.stdout.splitlines()[-1] == f"The demo's figures are in {figures}"
    assert list(temporary.rglob("*.png")) == []


def test_without_a_directory_the_figures_go_to_a_fresh_temporary_one(tmp_path, monkeypatch):
    spec = importlib.util.spec_from_file_location("demo_figures", DEMO / "figures.py")
    figures = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(figures)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    first, second = figures.figure_directory(), figures.figure_directory()
    assert first != second and first.parent == second.parent == tmp_path
    assert list(first.iterdir()) == list(second.iterdir()) == []
    given = tmp_path / "a" / "b"
    assert figures.figure_directory(str(given)) == given and given.is_dir()
