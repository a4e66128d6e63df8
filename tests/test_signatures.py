"""inspect.signature reads every function and method of every compiled module and of
tarvex3.core, and agrees with the first line of its help text: parameter names,
defaults, kinds and `**options`. A method read through an instance loses its first
parameter, as a method written in Python does."""
import ast
import importlib
import importlib.util
import inspect
import pkgutil
import re

import pytest

import tarvex_alg
from tarvex3 import core


def is_kit_function(obj):
    # Each compiled module carries its own copy of the kit's function type.
    return type(obj).__module__ == "tvx" and type(obj).__name__ == "function"


def compiled_modules():
    names = ["tarvex3.core"]
    for info in pkgutil.walk_packages(tarvex_alg.__path__, "tarvex_alg."):
        spec = importlib.util.find_spec(info.name)
        if spec.origin and spec.origin.endswith(".so"):
            names.append(info.name)
    return names


def callables(module):
    """(qualified name, function or class, owner class or None) of everything the module defines."""
    out = []
    for name, obj in sorted(vars(module).items()):
        if is_kit_function(obj) and obj.__module__ == module.__name__:
            out.append((obj.__qualname__, obj, None))
        elif isinstance(obj, type) and obj.__module__ == module.__name__:
            out.append((obj.__qualname__, obj, None))
            for attr, member in sorted(vars(obj).items()):
                func = member.__func__ if isinstance(member, staticmethod) else member
                if is_kit_function(func):
                    out.append((func.__qualname__, member, obj))
    return out


CASES = [(module_name, qualname, obj, owner) for module_name in compiled_modules()
         for qualname, obj, owner in callables(importlib.import_module(module_name))]


def split_top(text, sep):
    parts, depth, cur = [], 0, ""
    for ch in text:
        depth += ch in "([{"
        depth -= ch in ")]}"
        if ch == sep and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    return parts + [cur] if cur.strip() else parts


def parse_signature_line(line):
    """The name and the (name, kind, default) list of a help text's signature line, such as
    "Vantrel.__init__(self, operator_in=None, int qnumber: int = 0, ...)" or "run(self, show=None, **kwargs)"."""
    m = re.match(r"([\w.]+)\(", line)
    if not m:
        return None, None
    depth, end = 0, None
    for i in range(m.end() - 1, len(line)):
        depth += line[i] in "([{"
        depth -= line[i] in ")]}"
        if depth == 0:
            end = i
            break
    if end is None or not re.fullmatch(r"(\s*->.*)?", line[end + 1:]):
        return None, None
    params = []
    for text in split_top(line[m.end():end], ","):
        text = text.strip()
        if text.startswith("**"):
            params.append((text[2:], inspect.Parameter.VAR_KEYWORD, inspect.Parameter.empty))
            continue
        head, *default = split_top(text, "=")
        name = head.split(":")[0].split()[-1]  # "int iternum: int" -> "iternum"
        value = ast.literal_eval(default[0].strip()) if default else inspect.Parameter.empty
        params.append((name, inspect.Parameter.POSITIONAL_OR_KEYWORD, value))
    return m.group(1), params


def described(sig):
    return [(p.name, p.kind, p.default) for p in sig.parameters.values()]


@pytest.mark.parametrize("module_name, qualname, obj, owner", CASES,
                         ids=[f"{c[0]}:{c[1]}" for c in CASES])
def test_signatures_agree_with_the_help_texts(module_name, qualname, obj, owner):
    func = obj.__func__ if isinstance(obj, staticmethod) else obj
    sig = inspect.signature(func)
    first_line = (inspect.getdoc(func) or "").split("\n")[0] if not isinstance(func, type) else \
        (func.__doc__ or "").split("\n")[0]
    name, params = parse_signature_line(first_line.strip())
    if isinstance(func, type):
        if name is None:
            pytest.skip("the class's help text begins with a description")
        assert name == func.__name__
    elif owner is not None and is_kit_function(obj):
        # A method: "Cls.name(self, ...)", or "name(...)" without self in tarvex3.core; a method
        # read through an instance (a bound method) drops its first parameter.
        bound = inspect.signature(func.__get__(object(), owner))
        assert described(bound) == described(sig)[1:]
        if func.__name__ == "__init__":
            assert name in (qualname, owner.__name__)
            assert described(inspect.signature(owner)) == described(bound)
        else:
            assert name in (qualname, func.__name__)
        if name != qualname:
            sig = bound
    else:
        assert name in (qualname, func.__name__)
    assert described(sig) == params, first_line
    for (_, _, want), p in zip(params, sig.parameters.values()):
        assert type(p.default) is type(want)


def test_annotations_and_assigned_signatures():
    from tarvex_alg.Vantrel import IVantrel
    sig = inspect.signature(IVantrel._findnextk)
    assert sig.parameters["k_i"].annotation == "int" and sig.return_annotation == "(int, bool)"
    f = core.draw_qprog
    try:
        f.__signature__ = inspect.Signature()
        assert str(inspect.signature(f)) == "()"
    finally:
        del f.__signature__
    assert str(inspect.signature(f)) == "(prog, path=None, line_length=100)"


def test_closures_report_their_own_parameters():
    # A function made at call time and stored on an instance is not bound to it.
    from tarvex_alg.Grover import Grover
    from tarvex_alg.QAOA import norwick
    assert str(inspect.signature(Grover(mark_data=["1"]).flip_operator)) == "(q_num)"
    assert str(inspect.signature(norwick.xy_mixer(2))) == "(qlist, angle)"
    assert str(inspect.signature(norwick.init_d_state(2))) == "(qlist)"
