"""Amplitude estimation: the canonical estimator Vantrel (phase estimation on a
Grover iterate) and the iterative estimator IVantrel (Chernoff-Hoeffding
intervals over powers of the amplification operator)."""
from .Vantrel import Vantrel, IVantrel

__all__ = ["Vantrel", "IVantrel"]
