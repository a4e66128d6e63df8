"""QAOA building blocks: Dicke and W states (lumbrel), XY mixers and constrained
initial states (norwick), and the simultaneous-perturbation minimiser (gontral)."""
from . import gontral
from .gontral import gontral_minimize
