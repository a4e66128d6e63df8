"""Sparse state encoding: a probability vector through its largest Walsh or Fourier coefficients."""
from .Faldren import QSpare_Code
