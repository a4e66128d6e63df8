"""The tests that refuse numpy's bool as an integer, once more under an older numpy. Releases up to 2.2 still give
their bool an `__index__` (deprecated, it warns and answers 1), so there only our own check keeps
`QProg(np.True_)` from meaning `QProg(1)`; the numpy the suite runs with may be new enough to refuse it
itself. The older numpy is fetched from the package index into a folder of its own, which a child interpreter
puts before everything else on its path: this interpreter's packages stay as they are."""
import operator
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

from helpers import interpreter_env

TESTS = os.path.dirname(os.path.abspath(__file__))
OLDER_NUMPY = "numpy<2.3"
CHECKS = [os.path.join(TESTS, "test_robustness.py") + "::test_bad_arguments_name_the_argument",
          os.path.join(TESTS, "test_qaoa_norwick.py")
          + "::test_domains_that_cannot_work_are_refused_when_the_callable_is_made",
          os.path.join(TESTS, "test_skyvane.py") + "::test_client_errors"]


def bool_has_an_index():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # where it has one, it warns it will go
        try:
            operator.index(np.True_)
        except TypeError:
            return False
    return True


@pytest.mark.skipif(bool_has_an_index(), reason=f"numpy {np.__version__} is older itself: the suite checks it")
def test_numpy_bool_refused_under_an_older_numpy(tmp_path):
    folder = str(tmp_path / "numpy")
    fetched = subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                              "--root-user-action=ignore", "--no-deps", "--only-binary=:all:", "--target", folder,
                              OLDER_NUMPY], capture_output=True, text=True, timeout=600)
    if fetched.returncode != 0:
        pytest.skip(f"pip could not fetch {OLDER_NUMPY}: {(fetched.stderr.strip() or 'no message').splitlines()[-1]}")
    env = interpreter_env()
    env["PYTHONPATH"] = folder + os.pathsep + env["PYTHONPATH"]
    probe = subprocess.run([sys.executable, "-s", "-c", "import numpy, operator; print(numpy.__file__); "
                            "print(operator.index(numpy.True_))"], capture_output=True, text=True, env=env, timeout=60)
    # the fetched numpy, whose bool has an index
    assert probe.stdout.split("\n")[:2] == [os.path.join(folder, "numpy", "__init__.py"), "1"], \
        probe.stdout + probe.stderr
    done = subprocess.run([sys.executable, "-s", "-m", "pytest", "-q", "-p", "no:cacheprovider", *CHECKS],
                          capture_output=True, text=True, env=env, timeout=600, cwd=os.path.dirname(TESTS))
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
