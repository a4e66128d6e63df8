"""A module's `from M import name` fails as the interpreter's own statement does:
a name missing from a module or a package raises ImportError "cannot import
name ..." with `name` and `path` set, and a submodule that fails to import
passes its own error on to the importer.

Each kind runs in one fresh interpreter that imports every module in turn
with the fault in place (a failed import leaves nothing behind, so the next
module still loads from scratch), then repeats the fault with the plain
`from M import name` statement and reports both failures."""
import json

import pytest

from helpers import run_isolated

# module -> (the module it imports a name from, that name, names the importer also needs from it)
ROWS = {
    "tarvex_alg.plugin": ("tarvex3.core", "CR", ()),
    "tarvex_alg.Grover.Haskett": ("tarvex3.core", "BARRIER", ()),
    "tarvex_alg.Vantrel.Vantrel": ("tarvex3.core", "RX", ()),
    "tarvex_alg.Celdrin.Celdrin": ("tarvex3.core", "U1", ()),
    "tarvex_alg.QAOA.lumbrel": ("tarvex3.core", "TOFFOLI", ()),
    "tarvex_alg.QAOA.norwick": ("tarvex3.core", "RZ", ()),
    "tarvex_alg.QAOA.qaoa": ("tarvex3.core", "PauliOperator", ()),
    "tarvex_alg.Bristane.bristane": ("tarvex3.core", "draw_qprog", ()),
    "tarvex_alg.Dorvish.Dorvish": ("tarvex3.core", "TOFFOLI", ()),
    "tarvex_alg.Morvath.Morvath": ("tarvex3.core", "Y", ()),
    "tarvex_alg.Tellumar.Tellumar": ("tarvex3.core", "Encode", ()),
    "tarvex_alg.Huvelin._huvelin": ("tarvex3.core", "RZ", ()),
    "tarvex_alg.Huvelin.huvelin": ("tarvex_alg.Huvelin._huvelin", "_HardwareEfficientCircuit", ("_huvelin_solver",)),
    "tarvex_alg.QSVM.ostrevin": ("tarvex3.core", "U2", ()),
    "tarvex_alg.Brevanor.Brevanor": ("tarvex3.core", "CZ", ()),
    "tarvex_alg.VoRIV.Windral": ("tarvex3.core", "RY", ()),
    "tarvex_alg.QKmeans.Rilbeck": ("tarvex3.core", "U3", ()),
    "tarvex_alg.Faldren.Faldren": ("tarvex3.core", "Encode", ()),
}

# Names missing from the real packages the modules import from.
PACKAGE_ROWS = {
    "tarvex_alg.Bristane.bristane": ("tarvex3.skyvane", "SkyvaneService"),
    "tarvex_alg.Faldren.Faldren": ("sympy", "fwht"),
    "tarvex_alg.Brevanor.Brevanor": ("sklearn.svm", "SVR"),
    "tarvex_alg.Vantrel.Vantrel": ("tarvex_alg.Grover", "amp_operator"),
    "tarvex_alg.QAOA.lumbrel": ("scipy.special", "comb"),
    "tarvex_alg.Tellumar.Tellumar": ("scipy.optimize", "minimize"),
}

PROBE = r"""
import importlib, importlib.abc, importlib.util, json, sys, types

kind, rows, package_rows = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])


def fake_module(source, name, keep, with_file, as_package):
    # A stand-in for `source` without `name`: a copy of the real module's
    # names, or of the names the importer needs where the real one is not loaded.
    fake = types.ModuleType(source)
    if source == "tarvex3.core":
        fake.__dict__.update({k: v for k, v in importlib.import_module(source).__dict__.items()
                              if k not in ("__name__", "__spec__", "__loader__", "__path__")})
    else:
        fake.__dict__.update({k: object() for k in keep})
        fake.__file__ = "/nowhere/" + source.replace(".", "/") + ".so"
    if not with_file:
        fake.__dict__.pop("__file__", None)
    if as_package:
        fake.__path__ = []
    fake.__dict__.pop(name, None)
    return fake


class BrokenSubmodule(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def __init__(self, fullname):
        self.fullname = fullname

    def find_spec(self, fullname, path, target=None):
        return importlib.util.spec_from_loader(fullname, self) if fullname == self.fullname else None

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        raise RuntimeError(module.__name__ + " is broken")


def failure(statement):
    try:
        exec(statement, {})
    except BaseException as e:
        return [type(e).__name__, str(e), getattr(e, "name", None), getattr(e, "path", None),
                getattr(e, "name_from", None)]
    return None


report = {}
for module, (source, name, keep) in rows.items():
    restore = []
    if kind == "package of the library":
        if module not in package_rows:
            continue
        source, name = package_rows[module]
        real = importlib.import_module(source)
        value = real.__dict__.pop(name)
        restore.append(lambda real=real, name=name, value=value: setattr(real, name, value))
    else:
        previous = sys.modules.get(source)
        sys.modules[source] = fake_module(source, name, keep, kind != "module without a file",
                                          kind in ("package", "failing submodule"))
        restore.append(lambda source=source, previous=previous: sys.modules.__setitem__(source, previous)
                       if previous is not None else sys.modules.pop(source, None))
    if kind == "failing submodule":
        finder = BrokenSubmodule(source + "." + name)
        sys.meta_path.insert(0, finder)
        restore.append(lambda finder=finder: sys.meta_path.remove(finder))
    report[module] = {"kit": failure("import " + module), "created": module in sys.modules,
                      "python": failure("from %s import %s" % (source, name))}
    for undo in reversed(restore):
        undo()
print(json.dumps(report))
"""

KINDS = ["module", "module without a file", "package", "failing submodule", "package of the library"]


@pytest.fixture(scope="module")
def failures():
    cache = {}

    def run(kind):
        if kind not in cache:
            rc, out = run_isolated(PROBE, timeout=300, args=(kind, json.dumps(ROWS), json.dumps(PACKAGE_ROWS)))
            assert rc == 0, out
            cache[kind] = json.loads(out.splitlines()[-1])
        return cache[kind]
    return run


@pytest.mark.parametrize("module", ROWS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_failing_from_import_fails_as_the_interpreters_own(failures, kind, module):
    if kind == "package of the library" and module not in PACKAGE_ROWS:
        pytest.skip("the module imports no name from a package")
    result = failures(kind)[module]
    source, name = PACKAGE_ROWS[module] if kind == "package of the library" else ROWS[module][:2]
    kit, python = result["kit"], result["python"]
    assert kit == python and not result["created"]
    if kind == "failing submodule":
        assert kit[:2] == ["RuntimeError", f"{source}.{name} is broken"]
        return
    assert kit[0] == "ImportError" and kit[2] == source
    location = "(unknown location)" if kind == "module without a file" else f"({kit[3]})"
    assert kit[1] == f"cannot import name '{name}' from '{source}' {location}"
    assert (kit[3] is None) == (kind == "module without a file")


def test_a_submodule_of_a_package_is_imported_and_bound():
    # tarvex3.core posing as a package whose CR is a submodule not yet loaded.
    rc, out = run_isolated("""
        import importlib.abc, importlib.util, sys, types
        import tarvex3.core as core
        fake = types.ModuleType("tarvex3.core")
        fake.__dict__.update({k: v for k, v in vars(core).items() if k not in ("__name__", "__spec__", "CR")})
        fake.__path__ = []
        sys.modules["tarvex3.core"] = fake

        class Finder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
            def find_spec(self, fullname, path, target=None):
                return importlib.util.spec_from_loader(fullname, self) if fullname == "tarvex3.core.CR" else None
            def create_module(self, spec):
                return None
            def exec_module(self, module):
                module.loaded = True

        sys.meta_path.insert(0, Finder())
        from tarvex_alg import plugin
        print(plugin.CR is sys.modules["tarvex3.core.CR"], plugin.CR.loaded)
    """, timeout=120)
    assert rc == 0 and out.split() == ["True", "True"], out
