"""The signature and argument tests once more under each other python3 of this machine (the one on PATH,
the system's own), where its release differs from this interpreter's. A distribution's python3 is often
an older patch release, and its own inspect and argument handling are what its users meet. Modules built
for one minor release load in every patch release of it, so they are run from this build; another minor
release would need a build of its own."""
import os
import shutil
import site
import subprocess
import sys
import sysconfig

import pytest

from helpers import interpreter_env

TESTS = os.path.dirname(os.path.abspath(__file__))
CHECKS = [os.path.join(TESTS, "test_signatures.py"),
          os.path.join(TESTS, "test_robustness.py") + "::test_bad_arguments_name_the_argument"]


def release(python):
    """The (major, minor, micro) of an interpreter, or None when it does not run."""
    try:
        out = subprocess.run([python, "-c", "import sys; print(*sys.version_info[:3])"], capture_output=True,
                             text=True, timeout=60, check=True).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    return tuple(map(int, out.split()))


def other_interpreters():
    """{release: path} of the python3 on PATH and /usr/bin/python3 whose release differs from this one's."""
    found = {}
    for python in (shutil.which("python3"), "/usr/bin/python3"):
        if python and os.access(python, os.X_OK):
            version = release(python)
            if version and version != tuple(sys.version_info[:3]):
                found.setdefault(version, python)
    return found


def module_path():
    """This interpreter's module path without its standard library, which the other interpreter has itself."""
    stdlib = {os.path.realpath(sysconfig.get_paths()[key]) for key in ("stdlib", "platstdlib")}
    site_dirs = {os.path.realpath(p) for p in site.getsitepackages() + [site.getusersitepackages()]}

    def ours(path):
        real = os.path.realpath(path)
        return real in site_dirs or not any(real == s or real.startswith(s + os.sep) for s in stdlib)
    return os.pathsep.join(p for p in sys.path if p and os.path.exists(p) and ours(p))


OTHERS = other_interpreters()


@pytest.mark.parametrize("version", sorted(OTHERS) or [None],
                         ids=[".".join(map(str, v)) for v in sorted(OTHERS)] or ["none"])
def test_signatures_and_arguments_under_another_python3(version):
    if version is None:
        pytest.skip("every python3 of this machine is this interpreter's release")
    if version[:2] != tuple(sys.version_info[:2]):
        pytest.skip(f"{OTHERS[version]} is Python {version[0]}.{version[1]}, whose modules need a build of "
                    "their own: run the README's test command with it")
    python = OTHERS[version]
    env = dict(interpreter_env(), PYTHONPATH=module_path())
    probe = subprocess.run([python, "-s", "-c", "import inspect, sys; print(*sys.version_info[:3]); "
                            "print(inspect.__file__)"], capture_output=True, text=True, env=env, timeout=60)
    seen, inspect_file = probe.stdout.split("\n")[:2]
    assert tuple(map(int, seen.split())) == version, probe.stdout + probe.stderr
    assert not inspect_file.startswith(sysconfig.get_paths()["stdlib"]), inspect_file  # its own library
    done = subprocess.run([python, "-s", "-m", "pytest", "-q", "-p", "no:cacheprovider", *CHECKS],
                          capture_output=True, text=True, env=env, timeout=600, cwd=os.path.dirname(TESTS))
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
