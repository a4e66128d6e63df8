"""HalvaneIR text: export of tarvex3 programs and reading it back."""
from .core import convert_halvaneir_to_qprog, convert_qprog_to_halvaneir

__all__ = ["convert_qprog_to_halvaneir", "convert_halvaneir_to_qprog"]
