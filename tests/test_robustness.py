"""Bad input, hostile objects and misuse end in clear Python exceptions, never in
a crash of the interpreter, a hang or a silently wrong result. Anything that
used to crash runs in a subprocess, so a regression fails the test instead of
taking the suite down."""
import os
import subprocess
import sys
import textwrap

import pytest

import tarvex3
from tarvex3.core import (CPUQVM, H, X, CNOT, RX, QCircuit, QProg, QMeasure, StateVector, PauliOperator, Encode,
                          measure, draw_qprog, BARRIER)


def run_isolated(code, timeout=60):
    """Runs `code` in a fresh interpreter; returns (returncode, stdout + stderr)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                       timeout=timeout, env=env)
    return p.returncode, p.stdout + p.stderr


def test_objects_made_by_new_alone_are_refused():
    rc, out = run_isolated("""
        from tarvex3.core import QCircuit, QProg, StateVector, CPUQVM, Encode, PauliOperator, QMeasure, H
        calls = [
            lambda: StateVector.__new__(StateVector).ndarray(),
            lambda: StateVector.__new__(StateVector).evolve(H(0)),
            lambda: QCircuit.__new__(QCircuit).operations(),
            lambda: QCircuit.__new__(QCircuit) << H(0),
            lambda: QProg(1) << QCircuit.__new__(QCircuit),
            lambda: QProg.__new__(QProg).qubits(),
            lambda: CPUQVM().run(QProg.__new__(QProg), 1),
            lambda: CPUQVM.__new__(CPUQVM).run(QProg(1), 1),
            lambda: Encode.__new__(Encode).get_circuit(),
            lambda: PauliOperator.__new__(PauliOperator).terms(),
        ]
        for call in calls:
            try:
                call()
                print("accepted")
            except ValueError as e:
                assert "never initialised" in str(e), e
        try:
            QMeasure.__new__(QMeasure)
            print("accepted")
        except TypeError:
            pass
        print("done")
    """)
    assert rc == 0 and "accepted" not in out and "done" in out, out


def test_a_qubit_list_changed_while_it_is_read_is_not_read_twice():
    rc, out = run_isolated("""
        from tarvex3.core import QCircuit, QProg, X, H, BARRIER, measure, CPUQVM, Encode
        class Shrinking:
            def __init__(self, lst):
                self.lst = lst
            def __index__(self):
                del self.lst[:]
                return 0
        def hostile():
            lst = [1, 2, 3]
            lst[0] = Shrinking(lst)
            return lst
        vm = CPUQVM(); vm.run(QProg(4) << H(0), 1)
        calls = [lambda: X(3).control(hostile()), lambda: BARRIER(hostile()), lambda: measure(hostile(), [0, 1, 2]),
                 lambda: vm.result().get_prob_dict(hostile()), lambda: Encode().amplitude_encode(hostile(), [1] + [0] * 7)]
        for call in calls:
            try:
                call()
            except (ValueError, TypeError, IndexError):
                pass
        print("done")
    """)
    assert rc == 0 and "done" in out, out


@pytest.mark.parametrize("value, error", [(100000, ValueError), (40000, ValueError), (-1, ValueError),
                                          (1.5, TypeError), (True, TypeError)])
def test_thread_counts_are_checked(value, error):
    vm = CPUQVM()
    with pytest.raises(error):
        vm.threads = value
    vm.threads = 0
    vm.threads = 2
    assert vm.threads == 2


@pytest.mark.parametrize("call, error, words", [
    (lambda: QProg(1.5), TypeError, "Argument 'n' has incorrect type (expected int, got float)"),
    (lambda: QProg(2 ** 64), ValueError, "is too large"),
    (lambda: PauliOperator({"Z0": "a"}), TypeError, "the coefficient of 'Z0' must be a number, not str"),
    (lambda: PauliOperator({"Z0": float("nan")}), ValueError, "finite"),
    (lambda: RX(0, float("inf")), ValueError, "finite"),
    (lambda: RX(0, "a"), TypeError, "Argument 'angle' has incorrect type"),
    (lambda: H(0.5), TypeError, "Argument 'qubit' has incorrect type (expected int, got float)"),
    (lambda: CPUQVM().run([H(0)], 1), TypeError, "Argument 'prog' has incorrect type (expected QProg, got list)"),
    (lambda: CPUQVM().run(QProg(1), -1), ValueError, "non-negative"),
    (lambda: CNOT(0), TypeError, "CNOT() takes exactly 2 positional arguments (1 given)"),
    (lambda: H(qbit=0), TypeError, "H() got an unexpected keyword argument 'qbit'"),
])
def test_bad_arguments_name_the_argument(call, error, words):
    with pytest.raises(error) as info:
        call()
    assert words in str(info.value)


def test_duplicate_read_out_addresses_are_refused():
    vm = CPUQVM()
    vm.run(QProg(2) << H(0), 1)
    with pytest.raises(ValueError, match="listed twice"):
        vm.result().get_prob_dict([0, 0])
    with pytest.raises(ValueError, match="listed twice"):
        vm.result().get_prob_list([1, 1])


def test_drawing_writes_like_open(tmp_path):
    prog = QProg(1) << H(0)
    path = tmp_path / "picture.txt"
    assert draw_qprog(prog, path) == path.read_text(encoding="utf-8")  # a path-like object
    with pytest.raises(ValueError):
        draw_qprog(prog, str(tmp_path / "a\0b"))
    assert not (tmp_path / "a").exists()
    if os.path.exists("/dev/full"):
        with pytest.raises(OSError):
            draw_qprog(prog, "/dev/full")
    with pytest.raises(OSError):
        draw_qprog(prog, tmp_path / "missing" / "picture.txt")


def test_a_failing_import_reaches_the_importer_unchanged():
    rc, out = run_isolated("""
        import sys
        sys.modules["numpy"] = None
        try:
            import tarvex_alg.Grover.Haskett
        except ModuleNotFoundError as e:
            print("original:", e)
    """)
    assert rc == 0 and "original: import of numpy halted" in out, out


def test_the_library_offers_its_names_and_describes_its_objects():
    assert tarvex3.CPUQVM is tarvex3.core.CPUQVM and tarvex3.QProg is QProg
    from tarvex_alg.QAOA import QAOA, p_1  # noqa: F401
    prog = QProg(3) << H(0) << CNOT(0, 1) << measure([0, 1], [0, 1])
    assert repr(prog) == "<QProg of 3 qubits, 2 gates, 2 measurements>"
    assert repr(QCircuit() << H(0) << H(1)) == "<QCircuit of 2 operations on 2 qubits>"
    assert repr(X(2).control([0, 1])) == "<QGate X on [2] controlled by [0, 1]>"
    assert repr(StateVector(2)) == "<StateVector of 2 qubits>"
    vm = CPUQVM()
    vm.seed(7)
    vm.run(prog, 100)
    assert repr(vm.result()) == "<QResult: 100 shots over 2 measured bits, 2 outcomes seen>"
    import pydoc
    text = pydoc.render_doc(CPUQVM.run, renderer=pydoc.plaintext)
    assert "pybind11" not in text and "run(prog, shots)" in text


def test_the_readme_opens_with_an_example_that_runs(capsys):
    readme = open(os.path.join(os.path.dirname(__file__), os.pardir, "README.md"), encoding="utf-8").read()
    start = readme.index("```python\n")
    assert readme[:start].count("\n") < 30  # near the top
    example = readme[start + len("```python\n"):readme.index("```", start + 3)]
    assert example.startswith("from tarvex3 import QProg, H, CNOT, measure, CPUQVM\n")
    exec(compile(example, "README.md", "exec"), {})
    assert capsys.readouterr().out.splitlines()[-1].startswith("0.94")


def test_every_sub_package_offers_its_modules_public_names():
    import importlib
    import pkgutil
    import tarvex_alg
    for sub in pkgutil.iter_modules(tarvex_alg.__path__):
        if not sub.ispkg:
            continue
        package = importlib.import_module("tarvex_alg." + sub.name)
        for info in pkgutil.iter_modules(package.__path__):
            if info.name.startswith("__"):
                continue
            module = importlib.import_module(package.__name__ + "." + info.name)
            for name, value in vars(module).items():
                if not name.startswith("_") and getattr(value, "__module__", None) == module.__name__:
                    # the QAOA package offers lumbrel's Dicke builders, which norwick forwards to
                    assert hasattr(package, name), (module.__name__, name)


def test_an_adaptive_search_over_an_absurd_register_reports_its_size():
    # 2 ** n_index of n_index = 2**70 never ended; the first search now reports the size.
    rc, out = run_isolated("""
        from tarvex_alg.Grover import GroverAdaptiveSearch
        for n_index in (2 ** 70, 10 ** 12):
            try:
                GroverAdaptiveSearch(0, n_index).run(2, lambda m: 0, lambda bits: 0)
            except ValueError as e:
                print("refused:", e)
    """, timeout=60)
    assert rc == 0 and out.count("is too large") == 2, out
