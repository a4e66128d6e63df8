"""What several test modules share: random circuits, the engine's unitary and
the reference's state of a circuit, runs in a fresh interpreter, the README's
text, the check of a module's names, and the keys of the Skyvane service
started for the tests.

Test modules import from here (and from `reference`, the dense simulator),
never from one another.
"""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import reference
from tarvex3.core import (BARRIER, CNOT, CR, CZ, RX, RY, RZ, SWAP, TOFFOLI, U1, U2, U3, H, I, QCircuit, S,
                          StateVector, T, X, Y, Z)

# Two users of the Skyvane service started for the tests.
SKYVANE_KEYS = ("skyvane-test-key-alice-0123456789", "skyvane-test-key-bob-0123456789")
SKYVANE_MAX_BODY = 256 << 10

# Tiny states skip fusion (building blocks would cost more than it saves), so
# small circuits meant to be fused run inside a state of at least this many
# qubits, the rest idle: the engine's kFusionMinQubits (engine/include/tarvex3/limits.hpp).
FUSED_MIN = 9
# States of at least this many qubits run threaded: the engine's kParallelThreshold.
THREADED_MIN = 16
# States of at least this many qubits apply runs of operations slice by slice:
# the engine's kSliceMinQubits.
SLICED_MIN = 17

# ---------------------------------------------------------------------------
# Random circuits

SINGLE = [H, X, Y, Z, I, S, T]
ANGLED = [(U1, 1), (U2, 2), (U3, 3), (RX, 1), (RY, 1), (RZ, 1)]
# Angles whose text form is delicate: signed zero, subnormals, huge values.
ODD_ANGLES = [0.0, -0.0, math.pi, 5e-324, 1e-300, 1e300, -1.7976931348623157e308, -2.5]


def random_angle(rng, odd=False, bound=2 * math.pi):
    return rng.choice(ODD_ANGLES) if odd and rng.random() < 0.3 else rng.uniform(-bound, bound)


def random_gate(rng, n, odd=False):
    """Any gate kind on random qubits of 0..n-1, sometimes controlled, sometimes
    inverted, drawn from `rng` (a random.Random). With `odd`, angles are now and
    then one of ODD_ANGLES and a barrier may cover no qubit: the edge cases of a
    program's text form."""
    roll = rng.random()
    qs = rng.sample(range(n), n)
    if roll < 0.25:
        g = rng.choice(SINGLE)(qs[0])
    elif roll < 0.55:
        f, k = rng.choice(ANGLED)
        g = f(qs[0], *[random_angle(rng, odd) for _ in range(k)])
    elif n >= 2 and roll < 0.65:
        g = rng.choice([CNOT, CZ, SWAP])(qs[0], qs[1])
    elif n >= 2 and roll < 0.7:
        g = CR(qs[0], qs[1], random_angle(rng, odd, 3))
    elif n >= 3 and roll < 0.75:
        g = TOFFOLI(qs[0], qs[1], qs[2])
    elif roll < 0.78:
        g = BARRIER(qs[: rng.randint(0 if odd else 1, n)])
    else:
        f, k = rng.choice(ANGLED)
        g = f(qs[0], *[random_angle(rng, odd) for _ in range(k)])
    used = {o for op in g.operations() for o in op[1] + op[2]}
    free = [q for q in qs if q not in used]
    if free and rng.random() < 0.3 and g.operations()[0][0] != "BARRIER":
        g = g.control(rng.sample(free, rng.randint(1, min(3, len(free)))))
    if rng.random() < 0.3:
        g = g.dagger()
    return g


def random_circuit(rng, n, length, odd=False):
    """`length` random gates (see random_gate) on qubits 0..n-1."""
    c = QCircuit()
    for _ in range(length):
        c << random_gate(rng, n, odd)
    return c


# One maker of each gate kind the engine applies, taking qubits (three distinct
# ones) and angles (three): the kinds random_gate draws from, a doubly
# controlled rotation, an inverted gate and a barrier.
GATE_KINDS = ([lambda q, a, f=f: f(q[0]) for f in SINGLE]
              + [lambda q, a, f=f, k=k: f(q[0], *a[:k]) for f, k in ANGLED]
              + [lambda q, a, f=f: f(q[0], q[1]) for f in (CNOT, CZ, SWAP)]
              + [lambda q, a: CR(q[0], q[1], a[0]), lambda q, a: TOFFOLI(q[0], q[1], q[2]),
                 lambda q, a: RY(q[0], a[0]).control([q[1], q[2]]), lambda q, a: U3(q[0], *a).dagger(),
                 lambda q, a: BARRIER(list(q[:2]))])


# ---------------------------------------------------------------------------
# The engine's and the reference's view of a circuit

def unitary_of(circuit, n):
    """The engine's unitary, one column per basis state prepared with X gates."""
    cols = []
    for j in range(2 ** n):
        c = QCircuit()
        for q in range(n):
            if j >> q & 1:
                c << X(q)
        c << circuit
        cols.append(StateVector(n).evolve(c).ndarray())
    return np.array(cols).T


def reference_state(ops, n):
    """The dense reference's state of n qubits after `ops`, from all zeros."""
    psi = np.zeros(2 ** n, dtype=complex)
    psi[0] = 1
    return reference.apply_ops(psi, ops, n)


# ---------------------------------------------------------------------------
# Sampled counts

def assert_counts_follow(counts, probs, shots):
    """`counts` (bit string over k bits to shots) could have been drawn from
    `probs` (2^k probabilities indexed by the value of the bit string): they
    add up to `shots`, no outcome of probability zero occurs, every outcome's
    count lies within five standard deviations (and three shots, for rare
    outcomes) of its mean, and Pearson's
    statistic (outcomes expected fewer than 5 times pooled) stays within six
    standard deviations of its mean. Seeded runs make the check repeatable."""
    probs = np.asarray(probs, dtype=float)
    k = int(round(math.log2(len(probs))))
    observed = np.zeros(len(probs))
    for bits, n in counts.items():
        assert len(bits) == k
        observed[int(bits, 2)] = n
    assert observed.sum() == shots
    assert not observed[probs == 0].any(), "an outcome of probability zero was drawn"
    expected = shots * probs
    assert (np.abs(observed - expected) <= 5 * np.sqrt(expected * (1 - probs)) + 3).all()
    alone = expected >= 5
    obs = np.append(observed[alone], observed[~alone].sum())
    exp = np.append(expected[alone], expected[~alone].sum())
    obs, exp = obs[exp > 0], exp[exp > 0]
    chi2 = float(((obs - exp) ** 2 / exp).sum())
    dof = len(exp) - 1
    assert chi2 < dof + 6 * math.sqrt(2 * dof) + 6, (chi2, dof)


# ---------------------------------------------------------------------------
# A fresh interpreter

def interpreter_env():
    """The environment of a child interpreter that finds the modules this one finds."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def run_isolated(code, timeout=60, memory=None, args=()):
    """Runs `code` (dedented) in a fresh interpreter, with `args` as its
    sys.argv[1:] and, given `memory`, its address space capped at that many
    bytes before the code runs, so that a crash or an allocation beyond the cap
    fails the test instead of the suite. Returns (returncode, stdout + stderr);
    a run longer than `timeout` seconds raises subprocess.TimeoutExpired."""
    code = textwrap.dedent(code)
    if memory is not None:
        code = f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({memory}, {memory}))\n" + code
    p = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout,
                       env=interpreter_env())
    return p.returncode, p.stdout + p.stderr


# ---------------------------------------------------------------------------
# The sanitizers

def address_sanitizer_loaded():
    """Whether AddressSanitizer's runtime is in this process, as the README's sanitizer recipe puts it."""
    import ctypes
    return hasattr(ctypes.CDLL(None), "__asan_init")


# Under the sanitizers a process's memory is no longer the engine's to measure: the tests that measure it
# skip there, saying why; every other test runs.
SANITIZED = address_sanitizer_loaded()
skip_capped_address_space = pytest.mark.skipif(
    SANITIZED, reason="AddressSanitizer maps terabytes of shadow memory, which no capped address space holds")
skip_peak_memory = pytest.mark.skipif(
    SANITIZED, reason="AddressSanitizer keeps freed memory in quarantine, so a process's peak is not the engine's")


# ---------------------------------------------------------------------------
# The README

def readme():
    """The text of the repository's README.md."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "README.md")
    with open(path, encoding="utf-8") as f:
        return f.read()


# ---------------------------------------------------------------------------
# A module's names

def assert_namespace(module, imports, own):
    """`module` holds the names that the import statements `imports` bind when
    run in their order (a later import of a name wins), each the very object
    the statements give, and besides them only the names in `own`, which it
    defines itself."""
    imported = {}
    exec(textwrap.dedent(imports), imported)
    del imported["__builtins__"]
    names = {k for k in vars(module) if not k.startswith("__")}
    assert names == set(imported) | set(own) and not set(imported) & set(own), (
        sorted(names - set(imported) - set(own)), sorted(set(imported) | set(own) - names))
    for name, value in imported.items():
        assert getattr(module, name) is value, name
    for name in own:
        assert getattr(module, name).__module__ == module.__name__, name
