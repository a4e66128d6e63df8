"""QAOA building blocks: Dicke and W states (lumbrel), XY mixers and constrained
initial states (norwick), the simultaneous-perturbation minimiser (gontral), and
the QAOA driver (qaoa: p_1 and QAOA)."""
from . import lumbrel, norwick, gontral
from .lumbrel import prepare_dicke_state, linear_w_state
from .norwick import iswap, parity_partition_xy_mixer, complete_xy_mixer, xy_mixer, init_d_state
from .gontral import gontral_minimize
from . import qaoa
from .qaoa import QAOA, p_1
