"""Principal component analysis: reduction of a two-feature sample matrix to one dimension."""
from .Morvath import morvath
