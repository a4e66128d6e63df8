"""Feature selection: a weight-preserving circuit trained by simultaneous perturbation selects a
fixed number of features (Windral)."""
from .Windral import plot_bar, plot_loss, control, GontralOptimizer, Feature_Selection
