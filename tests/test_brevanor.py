"""Quantum support vector regression: the two-feature preprocessing, the encoding circuit,
the fidelity kernel against a numpy closed form, the fit, and the headless surface plot."""
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from mpl_toolkits.mplot3d import Axes3D  # noqa: E402
from sklearn.decomposition import PCA  # noqa: E402
from sklearn.metrics import r2_score  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.svm import SVR  # noqa: E402

import tarvex_alg.Brevanor as brevanor_pkg  # noqa: E402
from tarvex_alg.Brevanor import Brevanor, Quantum_SVR  # noqa: E402
import tarvex_alg.Brevanor.__main__ as brevanor_entry  # noqa: E402
from tarvex_alg.Brevanor.__main__ import main as brevanor_main  # noqa: E402
from tarvex3.core import QCircuit  # noqa: E402

from helpers import assert_namespace, interpreter_env  # noqa: E402

# ---------------------------------------------------------------------------
# The encoded state, written out: RX(b) x RX(a) . CZ . RY(a) x RY(b) . H x H on |00>,
# qubit 0 the least significant bit (the right factor of each Kronecker product).

H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)


def ry(t):
    return np.array([[np.cos(t / 2), -np.sin(t / 2)], [np.sin(t / 2), np.cos(t / 2)]])


def rx(t):
    return np.array([[np.cos(t / 2), -1j * np.sin(t / 2)], [-1j * np.sin(t / 2), np.cos(t / 2)]])


def encoded(v):
    a, b = v[0], v[1]
    psi = np.kron(ry(b) @ H, ry(a) @ H)[:, 0]
    psi = np.diag([1, 1, 1, -1]) @ psi
    return np.kron(rx(a), rx(b)) @ psi


def ref_kernel(A, B):
    return np.array([[abs(np.vdot(encoded(b), encoded(a))) ** 2 for b in B] for a in A])


# libsvm stops at tol=1e-3, so kernels that differ only by rounding (1e-15) can give
# predictions that differ by a few 1e-4.
LIBSVM_TOL = 5e-3


def smooth_data(n=30, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 3, (n, 2))
    return x, 2 * np.sin(x[:, 0]) + 1.5 * np.cos(x[:, 1])


# ---------------------------------------------------------------------------
# Loading and help texts

def test_module_names_are_those_of_its_imports():
    assert_namespace(Brevanor, """
        from tarvex3.core import CPUQVM, QCircuit, QProg, RX, RY, CZ, H
        import numpy as np
        from sklearn.model_selection import train_test_split
        from sklearn.preprocessing import StandardScaler
        from sklearn.svm import SVR
        from sklearn.metrics import mean_squared_error, r2_score
        import matplotlib.pyplot as plt
        from sklearn.decomposition import PCA
        from tarvex_alg.plugin import *
    """, own=["Quantum_SVR", "_demonstration"])
    assert Brevanor.__doc__ is None
    assert brevanor_pkg.Quantum_SVR is Quantum_SVR


def test_help_texts():
    for name, sig in [("__init__", "(self, x, y)"), ("cir_real", "(qb, cs)"), ("dist", "(self, x, y)"),
                      ("k_kernel", "(self, X, Y)"), ("get_res", "(self)"), ("show_res", "(self)")]:
        assert getattr(Quantum_SVR, name).__doc__ == f"Quantum_SVR.{name}{sig}"
    doc = Quantum_SVR.__doc__
    assert doc.startswith("Quantum_SVR(x, y)\n\nQuantum support vector regression: scikit-learn's SVR")
    assert "    >>> from tarvex_alg import Brevanor" in doc and "Brevanor.Quantum_SVR(X, y).show_res()" in doc


# ---------------------------------------------------------------------------
# The constructor

def test_one_column_is_standardised_and_padded():
    raw = np.array([[1.0], [2.0], [4.0], [9.0]])
    y = [1, 2, 3, 4]
    model = Quantum_SVR(raw, y)
    assert model.y is y
    assert model.x.shape == (4, 2) and model.x.dtype == np.float64
    np.testing.assert_allclose(model.x[:, 0], (raw[:, 0] - raw.mean()) / raw.std())
    assert model.x[:, 1].tolist() == [0.0] * 4


@pytest.mark.parametrize("columns", [2, 5])
def test_two_or_more_columns_become_two_principal_components(columns):
    raw = np.random.default_rng(columns).normal(size=(12, columns)) * np.arange(1, columns + 1)
    model = Quantum_SVR(raw, np.zeros(12))
    expected = PCA(n_components=2).fit_transform(StandardScaler().fit_transform(raw))
    np.testing.assert_allclose(model.x, expected, atol=1e-12)
    if columns == 2:
        assert not np.allclose(model.x, StandardScaler().fit_transform(raw))


@pytest.mark.parametrize("x", [np.zeros((0, 2)), np.zeros(5), np.ones((1, 3))])
def test_unusable_inputs_raise_value_error(x):
    with pytest.raises(ValueError):
        Quantum_SVR(x, np.zeros(len(x)))


# ---------------------------------------------------------------------------
# The encoding circuit and the kernel

def test_cir_real_gate_list():
    got = Quantum_SVR.cir_real([0, 1], (0.3, 1.2))
    assert isinstance(got, QCircuit)
    assert [op[:4] for op in got.operations()] == [
        ("H", [0], [], []), ("H", [1], [], []), ("RY", [0], [], [0.3]), ("RY", [1], [], [1.2]),
        ("Z", [1], [0], []), ("RX", [0], [], [1.2]), ("RX", [1], [], [0.3])]
    three = Quantum_SVR(np.eye(3), [0, 1, 2]).cir_real([4, 5, 6], [0.1, 0.2, 0.3, 9.0])
    ops = three.operations()
    assert [op[0] for op in ops] == ["H"] * 3 + ["RY"] * 3 + ["Z"] + ["RX"] * 3
    assert ops[6][1:3] == ([5], [4]) and ops[7][1] == [4] and ops[7][3] == [0.3]
    with pytest.raises(IndexError):
        Quantum_SVR.cir_real([0], [0.1, 0.2])
    with pytest.raises(IndexError):
        Quantum_SVR.cir_real([0, 1], [0.1])


def test_dist_is_the_squared_overlap():
    model = Quantum_SVR(*smooth_data(5))
    rng = np.random.default_rng(2)
    for _ in range(10):
        a, b = rng.uniform(-3, 3, 2), rng.uniform(-3, 3, 2)
        value = model.dist(a, b)
        assert value == pytest.approx(ref_kernel([a], [b])[0, 0], abs=1e-12)
        assert value == pytest.approx(model.dist(b, a), abs=1e-12) and 0 <= value <= 1 + 1e-12
        assert model.dist(a, a) == pytest.approx(1, abs=1e-12)


def test_k_kernel_shapes_and_calls():
    model = Quantum_SVR(*smooth_data(5))
    X = model.x
    K = model.k_kernel(X, X)
    np.testing.assert_allclose(K, ref_kernel(X, X), atol=1e-12)
    np.testing.assert_allclose(np.diag(K), 1, atol=1e-12)
    np.testing.assert_allclose(K, K.T, atol=1e-12)

    calls = []
    model.dist = lambda a, b: calls.append((tuple(a), tuple(b))) or 0.5
    assert model.k_kernel(X[:2], X[:3]).tolist() == [[0.5] * 3] * 2
    assert calls == [(tuple(X[i]), tuple(X[j])) for i in range(2) for j in range(3)]
    calls.clear()
    empty = model.k_kernel(np.zeros((0, 2)), X)
    assert empty.shape == (0, 5) and empty.dtype == np.float64 and calls == []


def test_missing_00_key_is_a_key_error(monkeypatch):
    monkeypatch.setattr(Brevanor, "parse_quantum_result_dict", lambda d, q, select_max=-1: {"11": 1.0})
    with pytest.raises(KeyError, match="00"):
        Quantum_SVR(*smooth_data(5)).get_res()


# ---------------------------------------------------------------------------
# Fit and predict

def test_get_res_fits_a_smooth_function():
    x, y = smooth_data(40)
    model = Quantum_SVR(x, y)
    pred, targets = model.get_res()
    assert targets is y and pred.shape == (40,)
    assert r2_score(y, pred) > 0.8
    reference = SVR(kernel=ref_kernel, gamma=0.1).fit(model.x, y).predict(model.x)
    np.testing.assert_allclose(pred, reference, atol=LIBSVM_TOL)
    np.testing.assert_array_equal(model.get_res()[0], pred)  # no randomness in the kernel


# ---------------------------------------------------------------------------
# The surface plot, headless

@pytest.fixture
def drawn(monkeypatch):
    """Records plt.show calls and every plot_surface grid."""
    record = {"show": 0, "surfaces": []}
    monkeypatch.setattr(plt, "show", lambda *a, **k: record.__setitem__("show", record["show"] + 1))
    original = Axes3D.plot_surface

    def plot_surface(self, X, Y, Z, *args, **kwargs):
        record["surfaces"].append((X, Y, Z, kwargs))
        return original(self, X, Y, Z, *args, **kwargs)

    monkeypatch.setattr(Axes3D, "plot_surface", plot_surface)
    yield record
    plt.close("all")


def test_show_res_draws_points_and_surface_over_the_data(drawn):
    x, y = smooth_data(20)
    model = Quantum_SVR(x, y)
    before = (model.x.copy(), model.y)
    assert model.show_res() is None
    assert drawn["show"] == 1
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (10, 7)
    (ax,) = fig.axes
    assert ax.name == "3d" and ax.get_title() == "SVR with 2-Dimensional Input"
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_zlabel()) == ("X[:, 0]", "X[:, 1]", "y")
    assert ax.get_legend() is None

    points = ax.collections[0]
    xs, ys, zs = points._offsets3d
    np.testing.assert_allclose(np.c_[xs, ys, zs], np.c_[model.x, y])
    assert matplotlib.colors.same_color(points.get_facecolor()[0], "darkorange")
    assert points.get_label() == "data"

    (X0, X1, Z, kwargs) = drawn["surfaces"][0]
    assert X0.shape == X1.shape == Z.shape == (30, 30)
    np.testing.assert_allclose(X0[0], np.linspace(model.x[:, 0].min(), model.x[:, 0].max(), 30))
    np.testing.assert_allclose(X1[:, 0], np.linspace(model.x[:, 1].min(), model.x[:, 1].max(), 30))
    grid = np.c_[X0.ravel(), X1.ravel()]
    reference = SVR(kernel=ref_kernel, gamma=0.1).fit(model.x, y).predict(grid).reshape(30, 30)
    np.testing.assert_allclose(Z, reference, atol=LIBSVM_TOL)
    assert kwargs == {"color": "navy", "alpha": 0.5, "label": "SVR prediction"}
    assert ax.collections[1].get_label() == "SVR prediction"

    model.show_res()
    assert drawn["show"] == 2 and len(plt.get_fignums()) == 2
    np.testing.assert_array_equal(model.x, before[0])
    assert model.y is before[1]


def test_show_res_with_one_feature(drawn):
    x = np.linspace(0, 3, 12).reshape(-1, 1)
    model = Quantum_SVR(x, np.sin(x[:, 0]))
    model.show_res()
    X0, X1, _, _ = drawn["surfaces"][0]
    np.testing.assert_allclose(X0[0], np.linspace(model.x[:, 0].min(), model.x[:, 0].max(), 30))
    assert np.all(X1 == 0.0)


def test_kernel_error_draws_nothing(drawn, monkeypatch):
    monkeypatch.setattr(Brevanor, "parse_quantum_result_dict", lambda d, q, select_max=-1: {})
    with pytest.raises(KeyError):
        Quantum_SVR(*smooth_data(5)).show_res()
    assert plt.get_fignums() == [] and drawn["show"] == 0


# ---------------------------------------------------------------------------
# The demonstration

def test_demonstration_data_and_names(drawn, monkeypatch):
    seen = []

    class Recorder:
        def __init__(self, X, y):
            seen.append((X, y))

        def show_res(self):
            seen.append("shown")

    monkeypatch.setattr(Brevanor, "Quantum_SVR", Recorder)
    monkeypatch.setattr(brevanor_entry, "_can_show", lambda: True)  # as on a display, plt.show recorded
    namespace = {}
    brevanor_main([], namespace)
    (X, y), shown = seen
    assert shown == "shown"
    assert X.shape == (100, 2) and X.min() >= 0 and X.max() < 10
    np.testing.assert_allclose(y, 2 * np.sin(X[:, 0]) + 1.5 * np.cos(X[:, 1]))
    assert namespace["n_samples"] == 100 and namespace["n_features"] == 2
    assert namespace["X"] is X and namespace["y"] is y
    assert not any(hasattr(Brevanor, n) for n in ("n_samples", "n_features", "X", "y"))


def test_python_m_saves_the_figure(tmp_path):
    out = tmp_path / "surface.png"
    env = interpreter_env()
    env.pop("MPLBACKEND", None)
    done = subprocess.run([sys.executable, "-m", "tarvex_alg.Brevanor", "--save", str(out)], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"figure written to {out}\n" and done.stderr == ""
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # a path that cannot be written is a usage error, reported before the minutes of computing
    missing = tmp_path / "missing" / "surface.png"
    bad = subprocess.run([sys.executable, "-m", "tarvex_alg.Brevanor", "--save", str(missing)], env=env,
                         capture_output=True, text=True, timeout=60)
    assert bad.returncode == 2 and bad.stdout == ""
    assert bad.stderr.splitlines()[-1] == (f"python -m tarvex_alg.Brevanor: error: argument --save: "
                                           f"directory '{missing.parent}' does not exist")


@pytest.fixture
def quick_demonstration(monkeypatch):
    """The demonstration replaced by a small line plot; records whether it ran."""
    ran = []

    def demonstration(namespace):
        ran.append(True)
        plt.figure()
        plt.plot([0, 1], [1, 0])
    monkeypatch.setattr(Brevanor, "_demonstration", demonstration)
    yield ran
    plt.close("all")


@pytest.mark.parametrize("name, written, magic", [
    ("surface.svg", "surface.svg", b"<?xml"), ("surface.PDF", "surface.PDF", b"%PDF"),
    ("surface.jpg", "surface.jpg", b"\xff\xd8"),
    ("surface", "surface.png", b"\x89PNG\r\n\x1a\n"),  # as savefig: no extension is PNG, with its extension
])
def test_save_writes_the_format_the_extension_names(tmp_path, capsys, quick_demonstration, name, written, magic):
    assert brevanor_main(["--save", str(tmp_path / name)]) == 0
    assert [p.name for p in tmp_path.iterdir()] == [written]
    assert (tmp_path / written).read_bytes().startswith(magic)
    assert capsys.readouterr().out == f"figure written to {tmp_path / written}\n"


NO_DISPLAY = ("python -m tarvex_alg.Brevanor: error: no display is available to show the figure (matplotlib's "
              "backend is '{backend}', which opens no window); use --save FILE to write it to a file, such as "
              "--save surface.png")


def test_without_a_display_the_figure_is_not_computed_to_be_lost(capsys, quick_demonstration):
    # the suite runs under Agg, as a headless machine or MPLBACKEND=Agg would
    with pytest.raises(SystemExit) as e:
        brevanor_main([])
    assert e.value.code == 2 and quick_demonstration == []
    assert capsys.readouterr().err.splitlines()[-1] == NO_DISPLAY.format(backend=matplotlib.get_backend())


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="a Linux machine without DISPLAY has no display")
def test_python_m_on_a_machine_without_a_display_says_how_to_save():
    env = interpreter_env()
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND"):
        env.pop(name, None)
    done = subprocess.run([sys.executable, "-m", "tarvex_alg.Brevanor"], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.splitlines()[-1] == NO_DISPLAY.format(backend="agg")


@pytest.mark.parametrize("path, message", [
    ("missing/surface.png", "directory '{tmp}/missing' does not exist"),
    ("", "the file name is empty"),
    ("figures.png", "'{tmp}/figures.png' is a directory"),
    ("surface.xyz", "unknown file extension '.xyz' (matplotlib writes "),
    ("surface.png/figure.png", "'{tmp}/surface.png' is not a directory"),
])
def test_save_path_errors_come_before_any_computing(tmp_path, capsys, quick_demonstration, path, message):
    (tmp_path / "surface.png").write_bytes(b"")
    (tmp_path / "figures.png").mkdir()
    with pytest.raises(SystemExit) as e:
        brevanor_main(["--save", os.path.join(str(tmp_path), path) if path else ""])
    assert e.value.code == 2
    err = capsys.readouterr().err.splitlines()[-1]
    assert err.startswith("python -m tarvex_alg.Brevanor: error: argument --save: " + message.format(tmp=tmp_path))
    assert quick_demonstration == []
