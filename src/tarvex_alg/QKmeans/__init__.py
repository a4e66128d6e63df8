"""Clustering: k-means with swap tests measuring how far each point lies from each centre."""
from .Rilbeck import Rilbeck
