"""State vectors of tarvex3."""
from .core import StateVector

__all__ = ["StateVector"]
