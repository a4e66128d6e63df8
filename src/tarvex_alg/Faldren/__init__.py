"""Sparse state encoding: a distribution encoded from only its largest Walsh or Fourier coefficients."""
from .Faldren import QSpare_Code
