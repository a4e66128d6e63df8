"""Comparators: a register against a classical number or against another register, by ripple-carry
chains and by arithmetic in the Fourier basis."""
from .Dorvish import int_comparator, interpolation_comparator, qubit_comparator, qft_comparator, qft_qubit_comparator
