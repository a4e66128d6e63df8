"""A small dense reference simulator, written for clarity rather than speed.

Gate matrices are written out from their closed forms; a whole circuit becomes
one 2^n x 2^n unitary built from the `operations()` list of a tarvex3 object.
Tests compare the engine against it.
"""
import numpy as np

I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
Z = np.array([[1, 0], [0, -1]], dtype=complex)
H = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)


def u3(t, p, l):
    return np.array([[np.cos(t / 2), -np.exp(1j * l) * np.sin(t / 2)],
                     [np.exp(1j * p) * np.sin(t / 2), np.exp(1j * (p + l)) * np.cos(t / 2)]])


def rot(pauli, a):
    return np.cos(a / 2) * I2 - 1j * np.sin(a / 2) * pauli


def single_matrix(name, params):
    table = {
        "I": lambda: I2, "H": lambda: H, "X": lambda: X, "Y": lambda: Y, "Z": lambda: Z,
        "S": lambda: np.diag([1, 1j]), "T": lambda: np.diag([1, np.exp(1j * np.pi / 4)]),
        "U1": lambda: np.diag([1, np.exp(1j * params[0])]),
        "U2": lambda: u3(np.pi / 2, params[0], params[1]),
        "U3": lambda: u3(*params),
        "RX": lambda: rot(X, params[0]), "RY": lambda: rot(Y, params[0]), "RZ": lambda: rot(Z, params[0]),
    }
    return table[name]()


def op_unitary(op, n):
    """The 2^n unitary of one (name, targets, controls, params, dagger) tuple."""
    name, targets, controls, params, dagger = op
    dim = 2 ** n
    u = np.zeros((dim, dim), dtype=complex)
    if name == "BARRIER":
        return np.eye(dim, dtype=complex)
    cmask = sum(1 << c for c in controls)
    for col in range(dim):
        if col & cmask != cmask:
            u[col, col] = 1
            continue
        if name == "SWAP":
            a, b = targets
            ba, bb = (col >> a) & 1, (col >> b) & 1
            row = col ^ ((1 << a) | (1 << b)) if ba != bb else col
            u[row, col] = 1
            continue
        m = single_matrix(name, params)
        t = targets[0]
        bit = (col >> t) & 1
        u[col & ~(1 << t), col] = m[0, bit]
        u[col | (1 << t), col] = m[1, bit]
    if dagger:
        u = u.conj().T
    return u


def circuit_unitary(ops, n):
    u = np.eye(2 ** n, dtype=complex)
    for op in ops:
        u = op_unitary(op, n) @ u
    return u


def final_state(ops, n):
    return circuit_unitary(ops, n)[:, 0]


def apply_ops(state, ops, n):
    """Applies operations to a state vector of n qubits, one small dense block at a time.

    Each operation's unitary is built on its own qubits only and contracted with the
    state reshaped to one axis per qubit, so states of 15+ qubits stay cheap.
    """
    psi = np.asarray(state, dtype=complex).reshape([2] * n)  # axis 0 is qubit n-1
    for op in ops:
        name, targets, controls, params, dagger = op
        if name == "BARRIER":
            continue
        qubits = list(targets) + list(controls)
        k = len(qubits)
        local = (name, list(range(len(targets))), list(range(len(targets), k)), params, dagger)
        u = op_unitary(local, k).reshape([2] * (2 * k))  # row axes then column axes, local qubit k-1 first
        axes = [n - 1 - q for q in reversed(qubits)]
        psi = np.tensordot(u, psi, axes=(list(range(k, 2 * k)), axes))
        psi = np.moveaxis(psi, list(range(k)), axes)
    return psi.reshape(-1)
