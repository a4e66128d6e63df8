"""Clustering: k-means whose point-to-centre distances come from swap tests."""
from .Rilbeck import Rilbeck
