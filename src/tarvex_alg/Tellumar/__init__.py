"""Variational singular value decomposition."""
from .Tellumar import SVD
