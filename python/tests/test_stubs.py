"""The type stubs (qvx/__init__.pyi, with py.typed beside it) against the
module itself: every function, method and property of the extension is in
the stubs with the same parameters in the same order, the same keyword-only
ones and the same defaults given or not, and a docstring; nothing in the
stubs is missing from the module. An argument error names the nearest
keyword and does not print the array."""

import ast
import os

import numpy as np
import pytest

import qvx
from qvx import _qvx
from qvx._keywords import _split_top_level

PACKAGE = os.path.dirname(qvx.__file__)


def stub_tree():
    with open(os.path.join(PACKAGE, "__init__.pyi")) as f:
        return ast.parse(f.read())


def stub_signature(node):
    """[(name, keyword_only, has_default)] of a def in the stubs, self left out."""
    a = node.args
    positional = a.posonlyargs + a.args
    defaults = [False] * (len(positional) - len(a.defaults)) + [True] * len(a.defaults)
    out = [(p.arg, False, d) for p, d in zip(positional, defaults)]
    out += [(p.arg, True, d is not None) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return [entry for entry in out if entry[0] != "self"]


def module_signature(function):
    """The same from pybind11's signature line."""
    first = function.__doc__.strip().splitlines()[0]
    inside = first[first.index("(") + 1:first.rindex(")")]
    out, keyword_only = [], False
    for part in _split_top_level(inside):
        if part == "*":
            keyword_only = True
            continue
        name = part.split(":")[0].split("=")[0].strip()
        if name != "self":
            out.append((name, keyword_only, "=" in part))
    return out


def stub_members(tree):
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    viewer = {n.name: n for n in classes["Viewer"].body if isinstance(n, ast.FunctionDef)}
    return functions, classes, viewer


def is_property(node):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)


def module_functions():
    return {n: getattr(_qvx, n) for n in dir(_qvx)
            if not n.startswith("_") and callable(getattr(_qvx, n))
            and not isinstance(getattr(_qvx, n), type)}


def viewer_members():
    out = {}
    for name in dir(_qvx.Viewer):
        if name.startswith("_") and name not in ("__enter__", "__exit__"):
            continue
        out[name] = getattr(qvx.Viewer, name)
    return out


def test_every_function_of_the_module_is_in_the_stubs_with_its_keywords():
    functions, _, _ = stub_members(stub_tree())
    for name, function in module_functions().items():
        assert name in functions, f"{name} is not in the stubs"
        assert stub_signature(functions[name]) == module_signature(function), name
    extra = set(functions) - set(module_functions())
    assert not extra, f"in the stubs, not in the module: {extra}"


def test_every_method_and_property_of_viewer_is_in_the_stubs():
    _, _, viewer = stub_members(stub_tree())
    members = viewer_members()
    for name, member in members.items():
        assert name in viewer, f"Viewer.{name} is not in the stubs"
        if isinstance(member, property):
            assert is_property(viewer[name]), f"Viewer.{name} is a property in the module"
        elif not name.startswith("__"):
            original = getattr(member, "__wrapped__", member)
            assert stub_signature(viewer[name]) == module_signature(original), f"Viewer.{name}"
    extra = set(viewer) - set(members)
    assert not extra, f"in the stubs, not in the module: {extra}"


def test_every_class_of_the_module_is_in_the_stubs():
    _, classes, _ = stub_members(stub_tree())
    module_classes = {n for n in dir(_qvx) if not n.startswith("_")
                      and isinstance(getattr(_qvx, n), type)}
    assert module_classes == set(classes), (module_classes, set(classes))


def test_every_stub_has_a_docstring_and_the_package_is_typed():
    tree = stub_tree()
    assert ast.get_docstring(tree)
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            assert ast.get_docstring(node), f"{node.name} has no docstring in the stubs"
    assert os.path.exists(os.path.join(PACKAGE, "py.typed"))
    names = {t.target.id for t in tree.body if isinstance(t, ast.AnnAssign)}
    assert {"__version__", "DEFAULT_QUEUE"} <= names


def test_the_version():
    parts = qvx.__version__.split(".")
    assert len(parts) == 3 and all(p.isdigit() for p in parts), qvx.__version__


@pytest.mark.parametrize("call, says", [
    (lambda: qvx.connect(timout=3),
     "connect() got an unexpected keyword argument 'timout'; did you mean 'timeout'?"),
    (lambda: qvx.Viewer.polyline(None, np.arange(30000.0).reshape(-1, 3), colur=(1, 0, 0)),
     "Viewer.polyline() got an unexpected keyword argument 'colur'; did you mean 'colour'?"),
    (lambda: qvx.Viewer.points(None, np.arange(30000.0).reshape(-1, 3), szie=2),
     "Viewer.points() got an unexpected keyword argument 'szie'; did you mean 'size'?"),
    (lambda: qvx.Viewer.polyline(None, np.arange(30000.0).reshape(-1, 3), 5),
     "Viewer.polyline() does not take these arguments (ndarray, int); it takes points, "),
])
def test_an_argument_error_names_the_nearest_keyword_and_not_the_array(call, says):
    with pytest.raises(TypeError) as raised:
        call()
    text = str(raised.value)
    assert text.startswith(says), text
    assert "29999" not in text and "array(" not in text and len(text) < 300, text
