"""Sparse state encoding: validation of the distribution, the Walsh and Fourier transforms,
selection of the largest coefficients, the encoding circuit and its simulation, checked
against dense matrices, numpy's FFT and a dense reference simulator."""
import importlib

import numpy as np
import pytest
from scipy.linalg import hadamard

import tarvex_alg.Faldren as faldren_pkg
from tarvex3.core import QProg

from helpers import assert_namespace
from reference import final_state

QSpare_Code = faldren_pkg.QSpare_Code
mod = importlib.import_module("tarvex_alg.Faldren.Faldren")

N_MSG = "n must > 0 and with class int"


def normal_density(n_points=2 ** 10):
    x = np.linspace(-3, 3, n_points)
    d = np.exp(-x ** 2 / 2) / np.sqrt(2 * np.pi)
    return (d / np.linalg.norm(d)) ** 2


def test_module_names_are_those_of_its_imports():
    assert_namespace(mod, """
        import matplotlib.pyplot as plt
        import numpy as np
        from tarvex3.core import CPUQVM, QCircuit, QProg, Encode, H
        from scipy.fft import fft
        from sympy import fwht
        from tarvex_alg.plugin import *
    """, own=["QSpare_Code"])
    assert QSpare_Code is mod.QSpare_Code


def test_help_texts_begin_with_signatures():
    assert QSpare_Code.__doc__.startswith("QSpare_Code(prob_list=None, cut_length=None, mode='walsh')\n")
    for fact in ("a list of probabilities representing the distribution to encode", "2 * log2(len(prob_list))",
                 "cut_length=20, mode='fourier'", "cut_length=80, mode='walsh'"):
        assert fact in QSpare_Code.__doc__
    assert QSpare_Code.__init__.__doc__ == "QSpare_Code.__init__(self, prob_list=None, cut_length=None, mode='walsh')"
    for name, args in [("select_top_n_complex_numbers", "self, arr, n"), ("Transform", "self, amp"),
                       ("quantum_cir", "self, qubits"), ("Quantum_Res", "self")]:
        assert getattr(QSpare_Code, name).__doc__.startswith(f"QSpare_Code.{name}({args})")
    assert "list[float]" in QSpare_Code.Quantum_Res.__doc__


# ---------------------------------------------------------------------------
# Construction

@pytest.mark.parametrize("prob_list, error, message", [
    (None, ValueError, "prob list should be supported"),
    ((0.5, 0.5), ValueError, "prob_list should be np.ndarray or list"),
    ([], ValueError, "at least one number in the prob_list "),
    (np.array([]), ValueError, "at least one number in the prob_list "),
    ([1, 0], ValueError, "elements of prob_list should be float type"),
    ([0.5, 1], ValueError, "elements of prob_list should be float type"),
    ([0.5, True], ValueError, "elements of prob_list should be float type"),
    (np.array([0.5, 0.5], dtype=np.float32), ValueError, "elements of prob_list should be float type"),
    (np.array([[0.5, 0.5]]), ValueError, "elements of prob_list should be float type"),
    ([np.nan, 1.0], ValueError, "elements of prob_list should be finite"),
    ([0.5, np.nan, 0.5], ValueError, "elements of prob_list should be finite"),
    (np.array([np.inf, 0.0]), ValueError, "elements of prob_list should be finite"),
    ([-np.inf, 1.0], ValueError, "elements of prob_list should be finite"),
    ([-0.1, 1.1], ValueError, "prob must > 0"),
    ([1.0, -1e-300], ValueError, "prob must > 0"),
    ([0.5, 0.498], Warning, "sum of prob list should be 1"),
    ([0.0, 0.0], Warning, "sum of prob list should be 1"),
])
def test_constructor_checks_in_order(prob_list, error, message):
    with pytest.raises(error) as e:
        QSpare_Code(prob_list)
    assert type(e.value) is error and str(e.value) == message


def test_constructor_with_no_arguments():
    with pytest.raises(ValueError, match="^prob list should be supported$"):
        QSpare_Code()
    with pytest.raises(TypeError):
        QSpare_Code([1.0], 1, "walsh", 4)


@pytest.mark.parametrize("prob_list, qubits_num, prob, cut", [
    ([0.2, 0.3, 0.5], 2, [0.2, 0.3, 0.5, 0.0], 4),
    (np.array([0.5, 0.4995]), 1, [0.5 / 0.9995, 0.4995 / 0.9995], 2),  # within 0.001 of 1: normalised
    ([0.0, 1.0], 1, [0.0, 1.0], 2),  # zero entries pass
    ([1.0], 0, [1.0], 0),
    ([0.2] * 5, 3, [0.2] * 5 + [0.0] * 3, 6),
])
def test_constructor_attributes(prob_list, qubits_num, prob, cut):
    q = QSpare_Code(prob_list)
    assert type(q.qubits_num) is int and q.qubits_num == qubits_num
    assert q.prob.dtype == np.float64
    np.testing.assert_allclose(q.prob, prob, rtol=1e-15)
    np.testing.assert_allclose(q.amp, np.sqrt(prob), rtol=1e-15)
    assert q.cut == cut and q.mode == "walsh"


def test_constructor_keeps_cut_and_mode_untested():
    p = normal_density()
    q = QSpare_Code(p)
    assert (q.qubits_num, q.cut, len(q.prob)) == (10, 20, 1024)
    q = QSpare_Code(prob_list=p, cut_length=20.0, mode="Walsh")
    assert (q.cut, q.mode) == (20.0, "Walsh")


# ---------------------------------------------------------------------------
# select_top_n_complex_numbers and Transform

def test_select_top_n_worked_cases():
    q = QSpare_Code([0.5, 0.5])
    arr = np.array([3, -4, 1])
    out = q.select_top_n_complex_numbers(arr, 2)
    assert out.tolist() == [3, -4, 0] and out.dtype == arr.dtype
    out = q.select_top_n_complex_numbers(arr, 5)
    assert out.tolist() == [3, -4, 1] and out is not arr
    out = q.select_top_n_complex_numbers(np.array([1 + 1j, -2, 0.5j, 1.2]), 2)
    assert out.dtype == complex and out.tolist() == [1 + 1j, -2, 0, 0]  # by modulus


@pytest.mark.parametrize("n", [True, 0, -1, 2.0, np.int64(2), None])
def test_select_top_n_rejects_anything_but_a_positive_int(n):
    with pytest.raises(ValueError, match=f"^{N_MSG}$"):
        QSpare_Code([0.5, 0.5]).select_top_n_complex_numbers(np.array([1.0, 2.0]), n)


def test_walsh_transform_is_the_dense_hadamard_matrix():
    p = np.random.default_rng(3).random(16)
    q = QSpare_Code(list(p / p.sum()))
    t = q.Transform(q.amp)
    assert t.dtype == object
    np.testing.assert_allclose(t.astype(float), hadamard(16) @ q.amp / 4, atol=1e-14)
    # orthonormal and its own inverse
    np.testing.assert_allclose(q.Transform(t.astype(float)).astype(float), q.amp, atol=1e-14)
    # the divisor follows qubits_num, not the argument's length (fwht pads to a power of two)
    np.testing.assert_allclose(q.Transform(np.array([1.0, 2.0, 3.0])).astype(float),
                               hadamard(4) @ [1, 2, 3, 0] / 4, atol=1e-14)


def test_fourier_transform_is_the_unscaled_dft():
    q = QSpare_Code([0.1, 0.2, 0.3, 0.4], mode="fourier")
    t = q.Transform(q.amp)
    assert t.dtype == complex
    np.testing.assert_allclose(t, np.fft.fft(q.amp), atol=1e-15)


def test_transform_rejects_unknown_mode():
    q = QSpare_Code([0.5, 0.5], mode="Walsh")
    with pytest.raises(ValueError, match="^mode only support walsh or fourier$"):
        q.Transform(q.amp)


# ---------------------------------------------------------------------------
# quantum_cir and Quantum_Res

def kept(coeffs, cut):
    out = np.zeros_like(coeffs)
    idx = np.argsort(np.abs(coeffs))[-cut:]
    out[idx] = coeffs[idx]
    return out / np.linalg.norm(out)


@pytest.mark.parametrize("mode, cut", [("walsh", 3), ("walsh", 8), ("fourier", 3), ("fourier", 8)])
def test_circuit_prepares_the_inverse_transform_of_the_kept_coefficients(mode, cut):
    p = np.array([0.05, 0.3, 0.1, 0.02, 0.2, 0.08, 0.15, 0.1])
    q = QSpare_Code(p, cut_length=cut, mode=mode)
    state = final_state(q.quantum_cir([0, 1, 2]).operations(), 3)
    amp = np.sqrt(p)
    if mode == "walsh":
        expected = hadamard(8) / np.sqrt(8) @ kept(hadamard(8) @ amp / np.sqrt(8), cut)
    else:
        expected = np.sqrt(8) * np.fft.ifft(kept(np.fft.fft(amp), cut))
    np.testing.assert_allclose(state, expected, atol=1e-12)
    if cut == 8:
        np.testing.assert_allclose(state, amp, atol=1e-12)


@pytest.mark.parametrize("mode", ["walsh", "fourier"])
@pytest.mark.parametrize("size", [3, 37, 64, 1024])
def test_all_coefficients_reproduce_the_normalised_input(mode, size):
    p = np.random.default_rng(size).random(size)
    q = QSpare_Code(p / p.sum(), cut_length=2 ** 20, mode=mode)
    res = q.Quantum_Res()
    assert type(res) is list and len(res) == 2 ** q.qubits_num
    np.testing.assert_allclose(res, q.prob, rtol=0, atol=1e-12)


def test_uniform_distribution_needs_one_walsh_coefficient():
    q = QSpare_Code([1 / 8] * 8, cut_length=1)
    np.testing.assert_allclose(q.Quantum_Res(), [1 / 8] * 8, atol=1e-14)


@pytest.mark.parametrize("mode", ["walsh", "fourier"])
def test_few_coefficients_approximate_a_normal_density(mode):
    p = normal_density()
    tv = [0.5 * np.abs(np.array(QSpare_Code(p, cut_length=c, mode=mode).Quantum_Res()) - p).sum()
          for c in (4, 20, 1024)]
    assert tv[0] > tv[1] > tv[2] and tv[2] < 1e-12
    assert tv[1] < (1e-3 if mode == "fourier" else 0.02)


def test_methods_read_attributes_when_called():
    q = QSpare_Code([0.4, 0.1, 0.1, 0.4], cut_length=4)
    np.testing.assert_allclose(q.Quantum_Res(), q.prob, atol=1e-14)
    q.cut = 1  # only the largest Walsh coefficient: the uniform state
    np.testing.assert_allclose(q.Quantum_Res(), [0.25] * 4, atol=1e-14)
    q.mode, q.cut = "fourier", 4
    np.testing.assert_allclose(q.Quantum_Res(), q.prob, atol=1e-14)

    class Flat(QSpare_Code):
        def Transform(self, amp):  # a subclass's transform is the one the circuit uses
            return np.array([1.0, 0.0, 0.0, 0.0]) if self.mode == "walsh" else super().Transform(amp)

    np.testing.assert_allclose(Flat([0.4, 0.1, 0.1, 0.4], cut_length=4).Quantum_Res(), [0.25] * 4, atol=1e-14)


@pytest.mark.parametrize("kwargs, message", [
    (dict(cut_length=20.0), N_MSG), (dict(cut_length=np.int64(2)), N_MSG), (dict(cut_length=0), N_MSG),
    (dict(cut_length=-3), N_MSG), (dict(mode="Walsh"), "mode only support walsh or fourier"),
])
def test_bad_cut_or_mode_fail_when_the_circuit_is_built(kwargs, message):
    q = QSpare_Code([0.25] * 4, **kwargs)
    with pytest.raises(ValueError, match=f"^{message}$"):
        q.Quantum_Res()
    with pytest.raises(ValueError, match=f"^{message}$"):
        q.quantum_cir(QProg(2).qubits())


def test_one_entry_distribution():
    q = QSpare_Code([1.0])
    for qubits in ([], [0]):
        with pytest.raises(ValueError, match=f"^{N_MSG}$"):
            q.quantum_cir(qubits)
    # with an explicit cut the program has no qubits and holds the one outcome
    for mode in ("walsh", "fourier"):
        assert QSpare_Code([1.0], cut_length=1, mode=mode).Quantum_Res() == [1.0]
