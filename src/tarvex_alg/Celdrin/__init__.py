"""Binary quadratic optimisation: the problem and its phase-encoding circuit (QuadraticBinary), and its
solvers by Grover adaptive search (Celdrin_GAS_halvane) and by QAOA (Celdrin_QAOA)."""
from . import Celdrin
from .Celdrin import QuadraticBinary, Celdrin_GAS_halvane, Celdrin_QAOA
