"""The type stubs say what the native modules really take: every function
and method, parameter by parameter, and every public name of each class."""

import ast
import importlib
import importlib.resources
import inspect

import pytest

MODULES = ["brindlecove._brindlecove", "brindlecove._tune", "brindlecove._plan"]
KINDS = {
    "posonlyargs": inspect.Parameter.POSITIONAL_ONLY,
    "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
    "kwonlyargs": inspect.Parameter.KEYWORD_ONLY,
}


def stub_parameters(node, skip_self):
    """(name, kind, default) for each parameter the stub declares."""
    a = node.args
    positional = [(p, KINDS["posonlyargs"]) for p in a.posonlyargs] + [(p, KINDS["args"]) for p in a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
    out = [(p.arg, kind, d) for (p, kind), d in zip(positional, defaults)]
    out += [(p.arg, KINDS["kwonlyargs"], None if d is None else ast.literal_eval(d))
            for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return out[1:] if skip_self else out


def real_parameters(obj, skip_self):
    out = [(p.name, p.kind, None if p.default is inspect.Parameter.empty else p.default)
           for p in inspect.signature(obj).parameters.values()]
    return out[1:] if skip_self else out


def stub_tree(module_name):
    package, _, leaf = module_name.rpartition(".")
    text = (importlib.resources.files(package) / f"{leaf}.pyi").read_text()
    return ast.parse(text)


@pytest.mark.parametrize("module_name", MODULES)
def test_stubs_match_the_native_signatures(module_name):
    module = importlib.import_module(module_name)
    tree = stub_tree(module_name)
    functions = [n for n in tree.body if isinstance(n, ast.FunctionDef)]
    classes = [n for n in tree.body if isinstance(n, ast.ClassDef)]
    declared = {n.name for n in functions + classes}
    assert declared == set(module.__all__)

    for node in functions:
        assert stub_parameters(node, False) == real_parameters(getattr(module, node.name), False), node.name

    for cls_node in classes:
        cls = getattr(module, cls_node.name)
        members = [n for n in cls_node.body if isinstance(n, ast.FunctionDef)]
        assert {n.name for n in members} == {n for n in dir(cls) if not n.startswith("_")}, cls_node.name
        for node in members:
            decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
            raw = inspect.getattr_static(cls, node.name)
            if "property" in decorators:
                assert inspect.isdatadescriptor(raw), f"{cls_node.name}.{node.name}"
                continue
            is_static = "staticmethod" in decorators
            assert isinstance(raw, staticmethod) == is_static, f"{cls_node.name}.{node.name}"
            assert (stub_parameters(node, not is_static)
                    == real_parameters(getattr(cls, node.name), not is_static)), f"{cls_node.name}.{node.name}"


def test_the_package_is_typed():
    assert (importlib.resources.files("brindlecove") / "py.typed").is_file()
