"""Export of tarvex3 programs as HalvaneIR text."""
from .core import convert_qprog_to_halvaneir

__all__ = ["convert_qprog_to_halvaneir"]
