"""tarvex3: quantum circuits, programs and a fast state-vector simulator.

The library's names live in tarvex3.core and are offered here as well:
`from tarvex3 import QProg, H, CNOT, measure, CPUQVM`.
"""
from . import core
from .core import *  # noqa: F401,F403

__all__ = ["core"] + core.__all__
