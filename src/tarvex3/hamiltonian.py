"""Pauli operators of tarvex3."""
from .core import PauliOperator

__all__ = ["PauliOperator"]
