"""Principal component analysis: a sample matrix of two features brought down to one dimension."""
from .Morvath import morvath
