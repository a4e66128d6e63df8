"""The engine's own C++ tests (engine/tests), built with CMake and run from the suite.

They build incrementally into build/engine-tests: once against the engine as it
ships, once compiled with AddressSanitizer and UBSan. The C++ tests check the
engine services (expectations, marginals, the layered circuit and its
gradient) and both kernel sets against dense references written in the tests.
"""
import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "engine-tests"


def clean_env():
    # A suite run under a sanitizer preload must not preload it into the compilers.
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def run(args, timeout):
    return subprocess.run(args, capture_output=True, text=True, env=clean_env(), timeout=timeout)


def find_program(name):
    """`name` on PATH, else where pip puts the programs of this interpreter's packages (the cmake and
    ninja packages of the [test] extra install there, and that directory need not be on PATH)."""
    scripts = [sysconfig.get_path("scripts"), sysconfig.get_path("scripts", sysconfig.get_preferred_scheme("user"))]
    return shutil.which(name) or shutil.which(name, path=os.pathsep.join(scripts))


@pytest.fixture(scope="module")
def build_dir():
    cmake = find_program("cmake")
    assert cmake, "cmake is needed to build the engine's C++ tests (the [test] extra installs it)"
    configure = [cmake, "-S", str(ROOT / "engine"), "-B", str(BUILD), "-DTARVEX_ENGINE_TESTS=ON"]
    ninja = find_program("ninja")
    if ninja and not (BUILD / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    jobs = str(min(4, os.cpu_count() or 1))
    for args in (configure, [cmake, "--build", str(BUILD), "-j", jobs]):
        proc = run(args, timeout=1800)
        assert proc.returncode == 0, f"{' '.join(args)} failed:\n{proc.stdout[-20000:]}\n{proc.stderr[-20000:]}"
    return BUILD


@pytest.mark.parametrize("binary", ["engine_tests", "engine_tests_sanitized"])
def test_engine_cpp_tests(build_dir, binary):
    proc = run([str(build_dir / binary)], timeout=1200)
    lines = proc.stdout.splitlines()
    assert lines and lines[-1].endswith(" 0 failed") and proc.returncode == 0, (
        "\n".join(line for line in lines if not line.isidentifier()) + "\n" + proc.stderr[-20000:])
