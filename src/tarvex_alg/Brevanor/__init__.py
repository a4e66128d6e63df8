"""Quantum support vector regression on a two-qubit fidelity kernel (Brevanor).

`python -m tarvex_alg.Brevanor` runs the module's demonstration."""
from .Brevanor import Quantum_SVR
