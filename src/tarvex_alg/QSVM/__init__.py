"""Quantum kernel matrices for support vector classification (ostrevin)."""
from .ostrevin import QuantumKernel_drumlet
