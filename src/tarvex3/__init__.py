"""tarvex3: quantum circuits, programs and a fast state-vector simulator."""
from . import core

__all__ = ["core"]
