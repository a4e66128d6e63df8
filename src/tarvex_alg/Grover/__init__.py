"""Grover search: the search circuit, the amplification operator, the phase-flip oracle of
known bit strings, iteration-count formulas and Grover adaptive search."""
from .Haskett import Grover, GroverAdaptiveSearch, amp_operator, iter_num, iter_analysis, mark_data_reflection
