"""The type stubs say what the native modules really take: every function
and method, parameter by parameter, and every public name of each class."""

import ast
import importlib
import importlib.resources
import inspect

import pytest

MODULES = ["brindlecove._brindlecove", "brindlecove._tune", "brindlecove._plan", "brindlecove._launch"]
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


# --- return types ------------------------------------------------------------

def conforms(value, node, module):
    """Whether `value` is of the annotation `node` (an AST of the stub)."""
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return conforms(value, node.left, module) or conforms(value, node.right, module)
    if isinstance(node, ast.Constant) and node.value is None:
        return value is None
    if isinstance(node, ast.Subscript):
        origin = {"dict": dict, "list": list, "tuple": tuple}[node.value.id]
        if not isinstance(value, origin):
            return False
        args = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
        if origin is dict:
            return all(conforms(k, args[0], module) and conforms(v, args[1], module) for k, v in value.items())
        if origin is list:
            return all(conforms(v, args[0], module) for v in value)
        return True
    name = node.id
    if name == "object":
        return True
    expected = {"str": str, "int": int, "float": float, "bool": bool}.get(name) or getattr(module, name)
    # A bool is an int to isinstance; the stubs never mean that.
    return isinstance(value, expected) and not (expected is int and isinstance(value, bool))


def stub_returns(module_name):
    """{(class name or None, member name): return annotation node}."""
    out = {}
    for node in stub_tree(module_name).body:
        if isinstance(node, ast.FunctionDef):
            out[(None, node.name)] = node.returns
        elif isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    out[(node.name, member.name)] = member.returns
    return out


def check_returns(module_name, obj):
    """Every property and argument-free method of `obj` returns what the stub
    of its class says; returns the names checked."""
    module = importlib.import_module(module_name)
    cls = type(obj).__name__
    checked = []
    for (owner, name), returns in stub_returns(module_name).items():
        if owner != cls or inspect.getattr_static(type(obj), name).__class__ is staticmethod:
            continue
        value = getattr(obj, name)
        if callable(value):
            if any(p.default is inspect.Parameter.empty for p in inspect.signature(value).parameters.values()):
                continue  # it needs arguments (plot(path)); its parameters are checked above
            value = value()
        assert conforms(value, returns, module), f"{cls}.{name} returned {value!r}, not {ast.unparse(returns)}"
        checked.append(name)
    return checked


def check_call(module_name, function, *args, **kwargs):
    module = importlib.import_module(module_name)
    value = getattr(module, function)(*args, **kwargs)
    returns = stub_returns(module_name)[(None, function)]
    assert conforms(value, returns, module), f"{function} returned {value!r}, not {ast.unparse(returns)}"
    return value


def test_return_values_are_what_the_stubs_say(gguf, fake_tools, home, tmp_path, real_onnx_model):
    core, plan_module = "brindlecove._brindlecove", "brindlecove._plan"
    gguf = gguf()
    hardware = check_call(core, "profile_hardware")
    check_returns(core, hardware)
    check_returns(core, type(hardware).detect())
    check_call(core, "analyze_model", gguf)
    check_call(core, "analyze_model", real_onnx_model)
    result = check_call(core, "optimize", gguf, "gguf", use_cache=False)
    check_returns(core, result)
    out = tmp_path / "bundle"
    out.mkdir()
    check_call(core, "export_ollama", result, str(out))
    # Figures present (a GGUF with tensor descriptions) and absent (ONNX).
    import header_cases
    described = tmp_path / "described.gguf"
    described.write_bytes(header_cases.model_bytes())
    for model in (str(described), real_onnx_model):
        check_returns(plan_module, check_call(plan_module, "plan", model, gpu="cpu"))
    launch_module = "brindlecove._launch"
    launched = check_call(launch_module, "launch", str(described), gpu="24GiB", gpus_per_node=2)
    assert check_returns(launch_module, launched)
    # The conversions return the output path; test_conversion_runners runs them.


def test_a_stub_annotation_that_lies_is_caught():
    module = importlib.import_module("brindlecove._tune")
    as_str = ast.parse("str", mode="eval").body
    assert not conforms(None, as_str, module)
    assert conforms(None, ast.parse("str | None", mode="eval").body, module)
    assert not conforms([1, "a"], ast.parse("list[int]", mode="eval").body, module)
    assert not conforms(True, ast.parse("int", mode="eval").body, module)


def test_list_parameters_take_exactly_the_containers_their_stubs_name(tmp_path):
    # tune takes a list or a tuple; a stub promising any Sequence would let a
    # type checker pass a range that the call refuses.
    from brindlecove import tune
    stub = next(n for n in stub_tree("brindlecove._tune").body if isinstance(n, ast.FunctionDef))
    annotations = {a.arg: a.annotation for a in stub.args.kwonlyargs}
    for name in ("threads", "gpu_layers", "quantizations"):
        containers = {n.value.id for n in ast.walk(annotations[name]) if isinstance(n, ast.Subscript)}
        assert containers == {"list", "tuple"}, (name, ast.unparse(annotations[name]))
    missing = str(tmp_path / "missing.gguf")
    for name, good in (("threads", (1,)), ("gpu_layers", [0]), ("quantizations", ("Q8_0",))):
        with pytest.raises(Exception) as not_the_argument:
            tune(missing, **{name: good})
        assert name not in str(not_the_argument.value)
        with pytest.raises(TypeError, match=name):
            tune(missing, **{name: range(1) if name != "quantizations" else iter(["Q8_0"])})
