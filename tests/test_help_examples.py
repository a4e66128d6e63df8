"""Every `>>>` example in the help texts of tarvex3 and tarvex_alg runs as pasted: in a fresh
interpreter whose current folder is an empty one, each text's examples in a namespace of their own,
none of them raising, and what an example shows as its output is what it prints.

An example whose output block is empty shows nothing to compare (its output, if any, is described in
words beside it), and so does one whose output block holds a line starting with "#": its lines are an
illustration, such as one run of a sampled result. Every other output block is compared as doctest
compares it, with "..." standing for any text and runs of blanks and line breaks alike; an exception an
example shows is compared by its type and message.

The texts are gathered here, each once, from the modules of both packages, the functions and classes
they define, and the classes' methods and properties; they run one subprocess per module that
defines them, each text in a fresh empty folder, with pyplot's figures closed after it and matplotlib's
non-interactive Agg backend, so that `plt.show()` returns at once."""
import doctest
import importlib
import inspect
import json
import pkgutil
import subprocess
import sys

import pytest

import tarvex3
import tarvex_alg
from helpers import interpreter_env

PACKAGES = ("tarvex3", "tarvex_alg")


def package_modules():
    names = []
    for package in (tarvex3, tarvex_alg):
        names.append(package.__name__)
        for info in pkgutil.walk_packages(package.__path__, package.__name__ + "."):
            if info.name.rpartition(".")[2] != "__main__" and not info.name.endswith("libtarvex3_engine"):
                names.append(info.name)
    return names


def own(obj):
    return (getattr(obj, "__module__", None) or "").partition(".")[0] in PACKAGES


def help_texts():
    """{module that defines it: [(name, text)]} for every help text holding an example."""
    found, seen = {}, set()

    def add(module, name, obj):
        text = getattr(obj, "__doc__", None)
        if isinstance(text, str) and text not in seen and doctest.DocTestParser().get_examples(text):
            seen.add(text)
            found.setdefault(module, []).append((name, text))

    for module_name in package_modules():
        module = importlib.import_module(module_name)
        add(module_name, module_name, module)
        for attribute, obj in sorted(vars(module).items()):
            if attribute.startswith("_") or inspect.ismodule(obj) or not own(obj):
                continue
            add(obj.__module__, f"{obj.__module__}.{attribute}", obj)
            if isinstance(obj, type):
                for member_name, member in sorted(vars(obj).items()):
                    if member_name.startswith("_") and member_name != "__init__":
                        continue
                    member = member.__func__ if isinstance(member, (staticmethod, classmethod)) else member
                    add(obj.__module__, f"{obj.__module__}.{attribute}.{member_name}", member)
    return found


TEXTS = help_texts()

RUNNER = r"""
import doctest, json, os, sys, tempfile

class Checker(doctest.OutputChecker):
    def check_output(self, want, got, optionflags):
        lines = want.splitlines()
        if not lines or any(line.lstrip().startswith("#") for line in lines):
            return True
        return super().check_output(want, got, optionflags)

failures = []
for name, text in json.load(sys.stdin):
    os.chdir(tempfile.mkdtemp(dir=sys.argv[1]))
    test = doctest.DocTestParser().get_doctest(text, {"__name__": "__main__"}, name, None, 0)
    report = []
    runner = doctest.DocTestRunner(checker=Checker(),
                                   optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    runner.run(test, out=report.append, clear_globs=True)
    if runner.failures:
        failures.append("".join(report))
    if "matplotlib.pyplot" in sys.modules:
        sys.modules["matplotlib.pyplot"].close("all")
print(json.dumps(failures))
"""


def test_the_examples_are_found():
    from tarvex_alg.Grover import iter_num
    from tarvex_alg.QSVM import QuantumKernel_drumlet
    found = {text for texts in TEXTS.values() for _, text in texts}
    assert {iter_num.__doc__, QuantumKernel_drumlet.__doc__, QuantumKernel_drumlet.evaluate.__doc__,
            tarvex3.CPUQVM.__doc__, tarvex3.core.__doc__} <= found
    assert len(TEXTS) >= 15, sorted(TEXTS)


@pytest.mark.parametrize("module", sorted(TEXTS))
def test_help_examples_run_as_pasted(module, tmp_path):
    done = subprocess.run([sys.executable, "-c", RUNNER, str(tmp_path)], input=json.dumps(TEXTS[module]),
                          capture_output=True, text=True, timeout=600, cwd=tmp_path,
                          env=dict(interpreter_env(), MPLBACKEND="Agg"))
    assert done.returncode == 0, done.stderr[-5000:]
    failures = json.loads(done.stdout.splitlines()[-1])
    assert failures == [], "\n".join(failures)
