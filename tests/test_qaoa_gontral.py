"""The simultaneous-perturbation minimiser."""
import numpy as np
import pytest

from tarvex_alg.QAOA import gontral
from tarvex_alg.QAOA.gontral import gontral_minimize, _check_bounds, _jail_inside


class Recorder:
    """A quadratic objective that records every point it is asked about."""

    def __init__(self, centre=(0.3, -0.2, 0.1)):
        self.centre = np.asarray(centre, dtype=float)
        self.points = []
        self.extra = []

    def __call__(self, x, *args):
        self.points.append(np.array(x, dtype=float))
        self.extra.append(args)
        return float(np.sum((x - self.centre[: len(x)]) ** 2))


def reference_spsa(func, x0, iters, a=1.0, c=1.0, alpha=0.602, gamma=0.101, A=10, bounds=None):
    """Straightforward numpy SPSA, drawing from the same global generator."""
    x = np.asarray(x0, dtype=float)
    lo = hi = None
    if bounds is not None:
        lo, hi = bounds[:, 0], bounds[:, 1]
        x = np.clip(x, lo, hi)
    for k in range(1, iters + 1):
        a_k = a / (k + A) ** alpha
        c_k = c / k ** gamma
        delta = np.random.choice([-1, 1], size=len(x))
        xp, xm = x + c_k * delta, x - c_k * delta
        if bounds is not None:
            xp, xm = np.clip(xp, lo, hi), np.clip(xm, lo, hi)
        grad = (func(xp) - func(xm)) / (xp - xm)
        x = x - a_k * grad
        if bounds is not None:
            x = np.clip(x, lo, hi)
    return x


def test_default_run_counts_and_trajectory():
    f = Recorder()
    seen = []
    np.random.seed(7)
    x = gontral_minimize(f, [1.0, 1.0, 1.0], callback=lambda p: seen.append(np.array(p)))
    assert len(f.points) == 200 and len(seen) == 100
    np.random.seed(7)
    ref = reference_spsa(Recorder(), [1.0, 1.0, 1.0], 100)
    np.testing.assert_allclose(x, ref, rtol=0, atol=1e-12)
    np.testing.assert_allclose(seen[-1], x)
    np.testing.assert_allclose(x, f.centre, atol=1e-3)
    # First iteration: c_1 = 1, so the two points sit at distance 1 from x0 in every coordinate.
    np.testing.assert_allclose(np.abs(f.points[0] - 1.0), 1.0)
    np.testing.assert_allclose(f.points[0] + f.points[1], 2.0)


def test_first_step_size():
    f = lambda x: float(x[0])  # gradient exactly 1 along the only variable
    np.random.seed(0)
    x = gontral_minimize(f, [0.0], maxiter=1)
    assert x[0] == pytest.approx(-1 / 11 ** 0.602, rel=1e-14)


@pytest.mark.parametrize("maxiter, iterations", [(0, 1), (1, 1), (3, 3)])
def test_maxiter(maxiter, iterations):
    f = Recorder()
    gontral_minimize(f, [0.5], maxiter=maxiter)
    assert len(f.points) == 2 * iterations


def test_options_follow_reference():
    opts = dict(a=0.5, c=0.2, alpha=0.7, gamma=0.2, A=3)
    np.random.seed(11)
    x = gontral_minimize(Recorder(), [0.9, -0.9], maxiter=17, beta=5, options={"a": 99}, **opts)
    np.random.seed(11)
    ref = reference_spsa(Recorder(), [0.9, -0.9], 17, **opts)
    np.testing.assert_allclose(x, ref, rtol=0, atol=1e-12)


def test_args_passed_after_x_and_x0_untouched():
    f = Recorder()
    x0 = [1.0, 2.0]
    out = gontral_minimize(f, x0, (4, "q"), maxiter=2)
    assert f.extra == [(4, "q")] * 4
    assert x0 == [1.0, 2.0]
    assert isinstance(out, np.ndarray) and out.shape == (2,)


def test_tolerance_stops_early_and_maxiter_ignored():
    f = Recorder(centre=(0.0,))
    np.random.seed(3)
    gontral_minimize(f, [0.0], tol=10.0, maxiter=50)
    assert len(f.points) == 2  # gradient estimate ~0 at the minimum: the first test passes
    g = Recorder(centre=(0.0,))
    np.random.seed(3)
    gontral_minimize(g, [5.0], tol=1e-4, maxiter=1)
    assert len(g.points) > 2


def test_unmeetable_tolerance_still_ends():
    calls = [0]

    def f(x):
        calls[0] += 1
        return 0.0

    gontral_minimize(f, [1.0], tol=0.0)  # |grad| / n < 0 is never true
    assert calls[0] == 2 * 100000


@pytest.mark.parametrize("key", ["a", "c", "A", "alpha", "gamma"])
@pytest.mark.parametrize("value", [0, -1.0, 5e-9])
def test_small_parameters_refused(key, value):
    with pytest.raises(ValueError, match=r"^Parameter is too small or is less than 0: " + str(value) + "$"):
        gontral_minimize(Recorder(), None, **{key: value})  # checked before x0 is looked at


def test_first_offending_parameter_reported():
    with pytest.raises(ValueError, match=r": -2$"):
        gontral_minimize(Recorder(), [0.0], c=-2, a=-3.0 + 1.0e9, alpha=-5)
    gontral_minimize(Recorder(), [0.0], a=1e-8, maxiter=1)


def test_empty_bounds_print_once(capsys):
    np.random.seed(5)
    x = gontral_minimize(Recorder(), [2.0, 2.0], bounds=[], maxiter=5)
    assert capsys.readouterr().out == "Warning: empty bounds are treated as no bounds.\n"
    np.random.seed(5)
    np.testing.assert_allclose(x, reference_spsa(Recorder(), [2.0, 2.0], 5))
    gontral_minimize(Recorder(), [2.0], maxiter=2)
    assert capsys.readouterr().out == ""


def test_single_pair_bounds_every_point():
    f = Recorder(centre=(5.0, -5.0, 0.5))
    seen = []
    np.random.seed(2)
    x = gontral_minimize(f, [3.0, -3.0, 0.2], bounds=[(0, 1)], callback=lambda p: seen.append(p.copy()))
    pts = np.array(f.points + seen)
    assert pts.min() >= 0 and pts.max() <= 1
    assert x[0] == 1.0 and x[1] == 0.0  # pushed onto the bounds towards the far-away centre
    # x0 is clipped to (1, 0, 0.2) before the first iteration; with c_1 = 1 the two clipped
    # points then take the two ends of [0, 1] in every coordinate (from (3, -3, .) they would not).
    np.testing.assert_allclose(f.points[0] + f.points[1], [1.0, 1.0, 1.0])


def test_per_variable_bounds_follow_reference():
    b = [(-1, 0.2), (0.5, 2.0)]
    np.random.seed(9)
    x = gontral_minimize(Recorder(centre=(1.0, 0.0)), [0.0, 1.0], bounds=b, maxiter=30)
    np.random.seed(9)
    ref = reference_spsa(Recorder(centre=(1.0, 0.0)), [0.0, 1.0], 30, bounds=np.array(b, dtype=float))
    np.testing.assert_allclose(x, ref, atol=1e-12)
    assert x[0] == 0.2 and 0.5 <= x[1] <= 2.0


def test_equal_bounds_pin_the_variable():
    x = gontral_minimize(Recorder(), [0.0, 0.0], bounds=[(-1, 1), (0.25, 0.25)], maxiter=20)
    assert np.all(np.isfinite(x)) and x[1] == 0.25


@pytest.mark.parametrize("bounds, exc, msg", [
    ([(1, 0)], ValueError, "One of the lower bounds is greater than an upper bound."),
    ([(0, 1), (0, 1)], IndexError, "Dimension of ``bounds`` does not match the dimension of variable ``x``."),
    ([(0, 1), (2, 1)], ValueError, "One of the lower bounds is greater than an upper bound."),  # order test first
])
def test_bad_bounds(bounds, exc, msg):
    f = Recorder()
    with pytest.raises(exc) as info:
        gontral_minimize(f, [0.0, 0.0, 0.0], bounds=bounds)
    assert str(info.value) == msg and f.points == []


def test_check_bounds_and_jail():
    np.testing.assert_array_equal(_check_bounds(3, [(0, 1)]), [[0, 1]] * 3)
    np.testing.assert_array_equal(_check_bounds(2, [(0, 1), (2, 3)]), [[0, 1], [2, 3]])
    np.testing.assert_array_equal(_check_bounds(2, [(1, 1)]), [[1, 1]] * 2)
    x = [5.0, -5.0]
    assert _jail_inside(x, None) is x
    np.testing.assert_array_equal(_jail_inside(np.array(x), np.array([[0, 1], [-2, 2]])), [1.0, -2.0])
    with pytest.raises(IndexError):
        _check_bounds(2, (0, 1))  # a flat pair has no columns


@pytest.mark.parametrize("call, msg", [
    (lambda: gontral_minimize(Recorder()), "gontral_minimize() takes at least 2 positional arguments (1 given)"),
    (lambda: gontral_minimize(Recorder(), [0], (), None, None, None, 1),
     "gontral_minimize() takes at most 6 positional arguments (7 given)"),
    (lambda: gontral_minimize(Recorder(), [0], x0=[1]),
     "gontral_minimize() got multiple values for keyword argument 'x0'"),
    (lambda: gontral._jail_inside([0]), "_jail_inside() takes exactly 2 positional arguments (1 given)"),
])
def test_argument_errors(call, msg):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == msg


def test_help_text():
    assert gontral_minimize.__doc__.startswith(
        "gontral_minimize(func, x0, args=(), tol=None, bounds=None, callback=None, **options)\n")
    assert "100000 iterations" in gontral_minimize.__doc__
