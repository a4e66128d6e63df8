"""The variational eigensolver: the smallest eigenvalue of a real symmetric matrix, and its
hardware-efficient ansatz circuit."""
from .huvelin import huvelin_solver, hardware_efficient_circuit
