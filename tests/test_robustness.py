"""Bad input, hostile objects and misuse end in clear Python exceptions, never in
a crash of the interpreter, a hang or a silently wrong result. Anything that
could crash runs in a subprocess, so a regression fails the test instead of
taking the suite down."""
import os
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import tarvex3
from helpers import SKYVANE_KEYS, interpreter_env, readme, run_isolated, skip_capped_address_space
from tarvex3.core import (CPUQVM, H, X, CNOT, RX, QCircuit, QProg, QMeasure, StateVector, PauliOperator, Encode,
                          measure, draw_qprog, BARRIER)
from tarvex_alg.QAOA import lumbrel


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
    # numpy's bool is no integer, as Python's is none, whatever numpy is installed (older releases give it a
    # deprecated __index__, "numpy.bool_" before numpy 2)
    (lambda: QProg(np.True_), TypeError, "Argument 'n' has incorrect type (expected int, got numpy.bool"),
    (lambda: H(np.True_), TypeError, "Argument 'qubit' has incorrect type (expected int, got numpy.bool"),
    (lambda: measure(0, np.True_), TypeError, "expected a qubit address or a list of them, got numpy.bool"),
    (lambda: CPUQVM().run(QProg(1), np.True_), TypeError,
     "Argument 'shots' has incorrect type (expected int, got numpy.bool"),
    (lambda: lumbrel._distribute_weight([0, 1], [2, 3], 4, 2, np.True_), TypeError, "'numpy.bool"),
])
def test_bad_arguments_name_the_argument(call, error, words):
    with pytest.raises(error) as info:
        call()
    assert words in str(info.value)


def huge_count_calls():
    """Module calls that read a count as range() does, each as a function of the count."""
    from tarvex_alg.QSVM import ostrevin
    from tarvex_alg.Tellumar import SVD
    from tarvex_alg.VoRIV import Feature_Selection

    def svd_layers(depth):
        svd = SVD(np.eye(2), 1)
        svd.iter_depth = depth
        return svd.cir(QProg(2).qubits(), np.zeros(4)).operations()

    return {
        "select_num": lambda n: Feature_Selection(None, [0] * 3, n).Circuit(QProg(3).qubits(), np.zeros(3)),
        "n_qbits": lambda n: ostrevin._build_circuit([0, 1], n, [0.1, 0.2], [0.3, 0.4]),
        "k of a superposed weight": lambda n: lumbrel._distribute_weight([0, 1], [2, 3], 4, 2, n),
        "k of a reduction": lambda n: lumbrel._weight_reduction([0, 1, 2], [3, 4], n).operations(),
        "iter_depth": svd_layers,
    }


@pytest.mark.parametrize("name", sorted(huge_count_calls()))
def test_a_huge_count_acts_as_any_count_past_the_register(name):
    call = huge_count_calls()[name]

    def outcome(n):
        try:
            return call(n)
        except Exception as e:  # the same exception, never pybind11's "Unable to cast"
            return type(e), str(e)
    assert outcome(10 ** 30) == outcome(7)


def complex_entry_points():
    """Where the library takes a real number, as (name, call with the complex value z, message)."""
    import importlib
    from tarvex_alg import plugin
    from tarvex_alg.Brevanor import Quantum_SVR
    from tarvex_alg.Celdrin import QuadraticBinary
    from tarvex_alg.Dorvish import int_comparator, interpolation_comparator, qft_comparator
    from tarvex_alg.Grover import GroverAdaptiveSearch
    from tarvex_alg.Huvelin import huvelin_solver
    from tarvex_alg.Morvath import morvath
    from tarvex_alg.QAOA import QAOA, iswap
    from tarvex_alg.QSVM import QuantumKernel_drumlet
    from tarvex_alg.VoRIV import Feature_Selection, GontralOptimizer
    vantrel = importlib.import_module("tarvex_alg.Vantrel.Vantrel")
    rilbeck = importlib.import_module("tarvex_alg.QKmeans.Rilbeck")
    cost = QAOA(problem=PauliOperator({"Z0 Z1": 1.0}))
    problem = {"quadratic": [[0, 1], [0, 0]], "linear": [0.5, 1.0], "constant": 0.5}
    points = [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]]
    return [
        ("gate angle", lambda z: RX(0, z), "Argument 'angle' has incorrect type (expected float, got complex)"),
        ("float parameter", lambda z: vantrel.IVantrel(H, 1, epsilon=z), "must be real number, not complex"),
        ("float of a result", lambda z: GontralOptimizer(lambda p: z, max_iters=0).optimize(np.zeros(2)),
         "must be real number, not complex"),
        ("probability", lambda z: plugin.parse_quantum_result_list([0.5, z], [0], 1),
         "prob_list[1] must be a real number, not complex"),
        ("angle parameter", lambda z: huvelin_solver(np.eye(2), [0, z, 0]),
         "para[1] must be a real number, not complex"),
        ("angle array", lambda z: cost.expectation([0.5, z]), "the angles must hold real numbers, not complex"),
        ("coefficient", lambda z: QuadraticBinary(dict(problem, constant=z)),
         "problem: constant must be a real number, not complex"),
        ("coefficient list", lambda z: QuadraticBinary(dict(problem, linear=[0.5, z])),
         "problem: linear must hold real numbers, not complex"),
        ("threshold", lambda z: GroverAdaptiveSearch(z, 2), "init_value must be a real number, not complex"),
        ("mixer angle", lambda z: iswap(0, 1, z), "angle must be a real number, not complex"),
        ("cost coefficients", lambda z: Feature_Selection(np.eye(2), [0.5, z], 1),
         "linear must hold real numbers, not complex"),
        ("compared number, Fourier", lambda z: qft_comparator(z, [0, 1], [2]),
         "value must be a real number, not complex"),
        ("compared number, integer", lambda z: int_comparator(z, [0, 1], [2, 3]),
         "value must be a real number, not complex"),
        ("compared number, interpolated", lambda z: interpolation_comparator(z, [0, 1], [2, 3]),
         "value must be a real number, not complex"),
        ("samples", lambda z: morvath(np.array(points) * z, 1), "sample_A must hold real numbers, not complex"),
        ("kernel data", lambda z: QuantumKernel_drumlet(n_qbits=2).evaluate([[0.1, z], [0.2, 0.3]]),
         "x_vec must hold real numbers, not complex"),
        ("regression data", lambda z: Quantum_SVR(np.array(points) * z, [1, 2, 3]),
         "x must hold real numbers, not complex"),
        ("k-means data", lambda z: rilbeck.Rilbeck(2).fit(np.array(points) * z),
         "data must hold real numbers, not complex"),
        ("k-means tolerance", lambda z: rilbeck.Rilbeck(2, tol=z).fit(np.array(points)),
         "tol must be a real number, not complex"),
    ]


@pytest.mark.parametrize("name, call, message", [pytest.param(*e, id=e[0]) for e in complex_entry_points()])
def test_complex_numbers_are_refused_wherever_a_real_one_is_taken(name, call, message):
    # numpy's complex scalars used to lose their imaginary part with only a ComplexWarning where Python's
    # complex was refused; every kind is refused alike, with the same message but for the type's name
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for z in (1 + 1j, np.complex128(1 + 1j), np.complex64(2 + 0j), np.clongdouble(1j)):
            with pytest.raises(TypeError) as info:
                call(z)
            assert re.sub(r"(numpy\.)?c(omplex|longdouble)(64|128|256)?", "complex", str(info.value)) == message, name
    # complex values stay welcome where complex values belong
    Encode().amplitude_encode([0], np.array([1, 1j]) / np.sqrt(2))
    assert PauliOperator({"Z0": np.complex128(1j)}).terms() == {"Z0": 1j}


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
    text = readme()
    start = text.index("```python\n")
    assert text[:start].count("\n") < 30  # near the top
    example = text[start + len("```python\n"):text.index("```", start + 3)]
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


# ---------------------------------------------------------------------------
# Long work: interrupts, idle threads, runaway costs.

# A child inherits an ignored SIGINT (a test run started in the background ignores it), and an interpreter
# started so leaves it ignored: the code run below restores Python's own handler first.
CTRL_C_HANDLED = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"


def run_interrupted(code, after=1.0, timeout=60):
    """Starts `code` in a fresh interpreter that turns SIGINT into KeyboardInterrupt however this one
    handles it, sends SIGINT `after` seconds once it prints 'started', and returns (seconds from the
    signal to its exit, output)."""
    import signal
    import time
    p = subprocess.Popen([sys.executable, "-u", "-c", CTRL_C_HANDLED + textwrap.dedent(code)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=interpreter_env())
    try:
        line = p.stdout.readline()
        assert line.strip() == "started", line + p.stdout.read()
        time.sleep(after)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        out = p.communicate(timeout=timeout)[0]
        return time.monotonic() - sent, out
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


LONG_WORK = {
    # a long run of a small state (gates of 13 qubits, held the lock for minutes)
    "run": """
        prog = QProg(13)
        for _ in range(400000):
            prog << H(3) << CNOT(3, 7)
        vm = CPUQVM(); vm.fusion = False
        print("started"); vm.run(prog, 1)""",
    # the shot loop of a mid-circuit measurement
    "shots": """
        prog = QProg(12) << H(0) << measure(0, 0) << H(0) << measure(0, 1)
        print("started"); CPUQVM().run(prog, 10 ** 8)""",
    "evolve": """
        c = QCircuit()
        for i in range(100000):
            c << H(i % 16) << CNOT(i % 16, (i * 7 + 3) % 16 if (i * 7 + 3) % 16 != i % 16 else 0) << RX(i % 5, i * 1e-3)
        print("started"); StateVector(16).evolve(c)""",
    "threaded run": """
        prog = QProg(20)
        for _ in range(30000):
            prog << H(3) << CNOT(3, 17)
        vm = CPUQVM(); vm.fusion = False; vm.threads = 2
        print("started"); vm.run(prog, 1)""",
    "QAOA service": """
        from tarvex_alg.QAOA import QAOA, p_1
        problem = p_1(0)
        for q in range(1, 22):
            problem = problem + p_1(q)
        print("started"); QAOA(problem=problem).expectation([0.1] * 4000)""",
}


def long_work(work):
    """The code of LONG_WORK[work], printing 'interrupted' where a KeyboardInterrupt stops it."""
    return "from tarvex3.core import *\ntry:\n" + textwrap.indent(textwrap.dedent(LONG_WORK[work]), "    ") + \
        "\n    print('finished')\nexcept KeyboardInterrupt:\n    print('interrupted')\n"


@pytest.mark.parametrize("work", sorted(LONG_WORK))
def test_ctrl_c_stops_long_work_within_a_second(work):
    took, out = run_interrupted(long_work(work))
    assert "interrupted" in out, out
    assert took < 3, (took, out)


def test_ctrl_c_tests_hold_where_the_run_ignores_sigint():
    # A run started in the background ignores SIGINT, and so do the interpreters it starts.
    import signal
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        took, out = run_interrupted(long_work("shots"))
    finally:
        signal.signal(signal.SIGINT, previous)
    assert "interrupted" in out and took < 3, (took, out)


# Optimisations: scipy's optimiser calls back into the module, which runs the engine; Ctrl-C may land in
# scipy, in a callback, in the engine or between passes, and must reach the caller as KeyboardInterrupt.
OPTIMISATIONS = {
    # moments counted from the optimiser's start, where scipy calls the driver's objective and gradient
    "QAOA driver": """
        from tarvex_alg.QAOA import QAOA, p_1, qaoa
        minimize = qaoa.minimize
        def started(*args, **kwargs):
            print("started")
            return minimize(*args, **kwargs)
        qaoa.minimize = started
        problem = p_1(0)
        for q in range(1, 18):
            problem = problem + (q % 3 + 1) * p_1(q) * p_1(q - 1)
        QAOA(problem=problem).run(layer=30)""",
    "eigensolver": """
        import numpy as np
        from tarvex_alg.Huvelin import huvelin_solver
        b = np.random.default_rng(1).standard_normal((256, 256))
        print("started"); huvelin_solver(b + b.T, np.zeros(32))""",
    "SVD training": """
        import numpy as np
        from tarvex_alg.Tellumar import SVD
        svd = SVD(np.random.default_rng(1).random((16, 16)))
        print("started"); svd.Tellumar_min()""",
    "k-means": """
        import numpy as np
        from tarvex_alg.QKmeans import Rilbeck
        data = np.random.default_rng(1).uniform(-1, 1, (200, 2))
        print("started")
        for _ in range(1000):
            Rilbeck(3, tol=0).fit(data)""",
}


@pytest.mark.parametrize("work", sorted(OPTIMISATIONS))
def test_ctrl_c_at_any_moment_of_an_optimisation_is_a_keyboard_interrupt(work):
    from concurrent.futures import ThreadPoolExecutor
    code = "try:\n" + textwrap.indent(textwrap.dedent(OPTIMISATIONS[work]), "    ") + \
        "\n    print('finished')\nexcept KeyboardInterrupt:\n    print('KeyboardInterrupt')\n"
    delays = (0.0, 0.3, 0.8, 1.5)  # one interpreter each, all at once
    with ThreadPoolExecutor(len(delays)) as pool:
        runs = list(pool.map(lambda after: run_interrupted(code, after, timeout=30), delays))
    for after, (_, out) in zip(delays, runs):
        assert out.splitlines()[-1] == "KeyboardInterrupt" and "Traceback" not in out, (after, out)


def test_an_interrupt_raised_by_an_integer_argument_goes_on_as_it_is():
    # Some arguments read with operator.index replace an ordinary failure of the conversion with their own
    # TypeError; an interrupt raised by the value's __index__ reaches the caller as it is.
    from tarvex_alg.QAOA import QAOA, p_1

    class Interrupting:
        def __index__(self):
            raise KeyboardInterrupt

    class Failing:
        def __index__(self):
            raise ValueError("no index")

    calls = [  # what an ordinary failure becomes: the call's TypeError, or the failure itself as operator.index
        (lambda v: p_1(v), TypeError),
        (lambda v: QAOA(problem=p_1(0)).run(layer=v), TypeError),
        (lambda v: CPUQVM().run(QProg(1), v), ValueError),
    ]
    for call, failure in calls:
        with pytest.raises(KeyboardInterrupt):
            call(Interrupting())
        with pytest.raises(failure):
            call(Failing())


def test_idle_threads_sleep_between_runs():
    # Workers spin only briefly after a loop: a process that waits after a
    # threaded run uses (almost) no processor time meanwhile.
    rc, out = run_isolated("""
        import resource, time
        from tarvex3.core import CPUQVM, QProg, H, CNOT
        prog = QProg(18)
        for q in range(17):
            prog << H(q) << CNOT(q, q + 1)
        vm = CPUQVM(); vm.threads = 4
        vm.run(prog, 1)
        def cpu():
            r = resource.getrusage(resource.RUSAGE_SELF)
            return r.ru_utime + r.ru_stime
        before = cpu(); time.sleep(0.5)
        print("idle cpu", cpu() - before)
    """)
    assert rc == 0, out
    assert float(out.split("idle cpu")[1]) < 0.1, out


@pytest.mark.parametrize("code", [
    "CPUQVM().run(QProg(200000) << H(0), 1)",
    "CPUQVM().run(QProg(2 ** 30) << H(0), 1)",
    "StateVector(2 ** 30)",
    "from tarvex_alg.QAOA import QAOA\nQAOA(problem=PauliOperator({'Z999999999': 1.0})).expectation([0.1, 0.2])",
])
def test_huge_states_are_refused_at_once(code):
    rc, out = run_isolated("from tarvex3.core import *\ntry:\n    " + code.replace("\n", "\n    ") +
                           "\nexcept MemoryError as e:\n    print('refused:', e)\n", timeout=30)
    assert rc == 0 and "refused: a state of" in out, out


def test_memory_message_is_exact_while_readable():
    with pytest.raises(MemoryError, match=r"a state of 100 qubits needs 20282409603651670423947251286016 bytes"):
        StateVector(100)
    with pytest.raises(MemoryError, match=r"a state of 1000 qubits needs 2\^1000 \* 16 bytes"):
        StateVector(1000)


def one_qubit_into_bits(bits):
    prog = QProg() << H(0)
    for c in range(bits):
        prog << measure(0, c)
    return prog


def test_distributions_of_many_measured_bits_are_checked_against_the_limit():
    # one qubit measured into 20 bits: 2 outcomes seen, 2^20 listed by get_prob_list (40 bytes an entry with
    # the float objects) and by a complete dictionary (136 bytes an entry with its keys)
    vm = CPUQVM()
    vm.seed(3)  # both outcomes among the 10 shots (unseeded, one of 512 runs sees only one)
    vm.memory_limit = 40 << 20
    vm.run(one_qubit_into_bits(20), 10)
    r = vm.result()
    assert len(r.get_prob_list()) == 2 ** 20 and sum(r.get_counts().values()) == 10
    assert len(r.get_prob_dict()) == 2  # only what was seen
    with pytest.raises(MemoryError, match=r"^a distribution over 20 bits \(2\^20 entries\) needs 142606336 bytes \(136.0 MiB\), "
                                          r"more than the limit of 41943040 bytes \(40.0 MiB\) \(raise `memory_limit`"):
        r._check_prob_dict()
    vm.memory_limit = (40 << 20) - 1
    vm.run(one_qubit_into_bits(20), 10)
    with pytest.raises(MemoryError, match=r"needs 41943040 bytes \(40.0 MiB\), more than the limit of 41943039 bytes \(40.0 MiB\)"):
        vm.result().get_prob_list()
    assert len(vm.result().get_prob_list(list(range(19)))) == 2 ** 19
    # an unmeasured state fits where the dictionary of all its strings does not
    vm.memory_limit = 40 << 20
    vm.run(QProg(20) << H(0), 1)
    assert len(vm.result().get_prob_list()) == 2 ** 20
    with pytest.raises(MemoryError, match="a distribution over 20 bits"):
        vm.result().get_prob_dict()


@pytest.mark.parametrize("code", [
    """
    vm = CPUQVM()
    vm.run(prog(30), 10)
    print(vm.result().get_counts())
    vm.result().get_prob_list()
    """,
    """
    from tarvex3.skyvane import SkyvaneService
    machine = SkyvaneService(api_key=KEY, url=URL).backend("full_amplitude")
    machine.full_amplitude_measure(prog(26), 10)
    """,
])
@skip_capped_address_space
def test_distributions_beyond_the_limit_are_refused_at_once(code, skyvane_server):
    # 30 bits got the process killed, 26 bits took 10 GB in full_amplitude_measure: in 2 GiB of address
    # space both are refused before anything is built
    rc, out = run_isolated(f"""
        from tarvex3.core import CPUQVM, QProg, H, measure
        KEY, URL = {SKYVANE_KEYS[0]!r}, {skyvane_server.url!r}

        def prog(bits):
            p = QProg() << H(0)
            for c in range(bits):
                p << measure(0, c)
            return p
        try:
""" + textwrap.indent(textwrap.dedent(code), " " * 12) + """
        except MemoryError as e:
            print("refused:", e)
    """, memory=2 << 30)
    assert rc == 0 and "refused: a distribution over" in out and "more than the limit of 8589934592" in out, out


def test_mid_circuit_shots_are_counted_not_recorded():
    # One record per shot took 16 bytes a shot outside memory_limit.
    rc, out = run_isolated("""
        import resource
        from tarvex3.core import CPUQVM, QProg, H, measure
        prog = QProg(2) << H(0) << measure(0, 0) << H(0) << measure(0, 1)
        vm = CPUQVM(); vm.seed(3)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        vm.run(prog, 3 * 10 ** 6)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        counts = vm.result().get_counts()
        print(sorted(counts), sum(counts.values()), "grown kB", grown)
    """, timeout=120)
    assert rc == 0 and "['00', '01', '10', '11'] 3000000" in out, out
    assert int(out.split("grown kB")[1]) < 16 * 1024, out


def deep_and_wide(n, depth):
    prog = QProg(n)
    for _ in range(depth):
        prog << X(n - 1).control([0])
    return prog


@pytest.mark.parametrize("make", [
    lambda: str(H(2 ** 27)),
    lambda: str(QProg(2 ** 27)),
    lambda: draw_qprog(QCircuit() << H(2 ** 20)),
    lambda: str(deep_and_wide(60000, 300)),  # 300 columns of 60000 cells
])
def test_pictures_of_huge_registers_are_refused(make):
    with pytest.raises(ValueError, match="a picture (shows|has) at most"):
        make()
