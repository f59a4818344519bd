"""The hand-written stubs: they match the runtime and mypy really uses them."""

import ast
import inspect
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import murmurex

pytest.importorskip("mypy")

REPO = Path(__file__).resolve().parent.parent
# The stub-only distribution as shipped in the wheel. Putting its parent on PYTHONPATH lays it
# out exactly as in site-packages, where mypy looks for `<name>-stubs` packages, and makes the
# source tree's stub win over any installed copy.
STUB_PARENT = REPO / "src"
STUB_FILE = STUB_PARENT / "murmurex-stubs" / "__init__.pyi"
EXAMPLE = REPO / "examples" / "typed_example.py"
CLASSES = ("Parameters", "MT19937", "Simulation2d")


@pytest.fixture(scope="module")
def mypy_env(tmp_path_factory):
    """Runs a mypy tool with the source tree's stub, no user configuration and a shared cache."""
    home = tmp_path_factory.mktemp("mypy")
    config = home / "mypy.ini"
    config.write_text(f"[mypy]\ncache_dir = {home / 'cache'}\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(STUB_PARENT), env.get("PYTHONPATH")]))
    env.pop("MYPYPATH", None)

    def run(*args):
        return subprocess.run(
            [sys.executable, "-m", *args],
            cwd=home,
            env=env,
            capture_output=True,
            text=True,
            timeout=300,
        )

    run.config = config
    run.home = home
    return run


def test_stubtest_finds_no_mismatch(mypy_env):
    result = mypy_env("mypy.stubtest", "--mypy-config-file", str(mypy_env.config), "murmurex")
    assert result.returncode == 0, result.stdout + result.stderr


def test_example_passes_strict_mypy(mypy_env):
    result = mypy_env("mypy", "--config-file", str(mypy_env.config), "--strict", str(EXAMPLE))
    assert result.returncode == 0, result.stdout + result.stderr


def test_stub_gives_precise_types(mypy_env):
    source = mypy_env.home / "precise.py"
    source.write_text(
        textwrap.dedent(
            """
            from typing import assert_type
            import numpy
            import numpy.typing
            import murmurex

            params = murmurex.Parameters()
            assert_type(params.kN_BIRDS, int)
            assert_type(params.kBOX_SIZE, float)
            params.kDELAY = 1  # an int is a float
            sim = murmurex.Simulation2d(params, murmurex.MT19937(seed=3), start_conditions=None)
            sim = murmurex.Simulation2d(params, murmurex.MT19937(3), [[0, 0, 1, 0]])
            assert_type(sim.update(), None)
            assert_type(sim.debug_tree(i=-1, indent=2), None)
            for view in (sim.states, sim.positions, sim.velocities, sim.status, sim.timers):
                assert_type(view, numpy.typing.NDArray[numpy.float64])
            """
        )
    )
    result = mypy_env("mypy", "--config-file", str(mypy_env.config), "--strict", str(source))
    assert result.returncode == 0, result.stdout + result.stderr


# Each line is a wrong use, with the error code mypy must report on it.
WRONG_USES = [
    ("murmurex.Simulation2d(params, 42)", "arg-type"),
    ("murmurex.Simulation2d(params)", "call-arg"),
    ("murmurex.Simulation2d(murmurex.MT19937(1), murmurex.MT19937(1))", "arg-type"),
    ("murmurex.MT19937()", "call-arg"),
    ("murmurex.MT19937(1.5)", "arg-type"),
    ("params.kN_BIRDS = 2.5", "assignment"),
    ("params.kPT = 'long'", "assignment"),
    ("params.kSPEED = 1.0", "attr-defined"),
    ("sim.states = sim.positions", "misc"),
    ("sim.update(1)", "call-arg"),
    ("sim.debug_tree('0')", "arg-type"),
    ("sim.debug_tree(node=0)", "call-arg"),
    ("sim.run()", "attr-defined"),
    ("count: int = sim.status", "assignment"),
]


def test_strict_mypy_rejects_wrong_uses(mypy_env):
    header = [
        "import murmurex",
        "params = murmurex.Parameters()",
        "sim = murmurex.Simulation2d(params, murmurex.MT19937(1))",
    ]
    source = mypy_env.home / "wrong.py"
    source.write_text("\n".join(header + [line for line, _ in WRONG_USES]) + "\n")
    result = mypy_env("mypy", "--config-file", str(mypy_env.config), "--strict", str(source))
    assert result.returncode == 1, result.stdout + result.stderr
    reported = {}
    for line in result.stdout.splitlines():
        if ": error: " in line:
            number = int(line.split(":")[1])
            reported.setdefault(number, set()).add(line.rsplit("[", 1)[-1].rstrip("]"))
    expected = {len(header) + k + 1: {code} for k, (_, code) in enumerate(WRONG_USES)}
    assert reported == expected, result.stdout


# --- the stub against the runtime's rendered signatures -----------------------------------------
# stubtest sees only names here: pybind11 functions carry no introspectable signature. Their
# docstrings do, so compare those with the stub directly.


def split_top_level(text, separator=", "):
    parts, depth, quoted, start = [], 0, False, 0
    for k, char in enumerate(text):
        if char == '"':
            quoted = not quoted
        elif not quoted and char == "[":
            depth += 1
        elif not quoted and char == "]":
            depth -= 1
        elif not quoted and depth == 0 and text.startswith(separator, k):
            parts.append(text[start:k])
            start = k + len(separator)
    parts.append(text[start:])
    return [part for part in parts if part]


def plain_type(annotation):
    """The stub spelling of a rendered annotation: no Annotated tags, no Supports* unions."""
    prefix = "typing.Annotated["
    if annotation.startswith(prefix):
        depth = 1
        for end in range(len(prefix), len(annotation)):
            depth += {"[": 1, "]": -1}.get(annotation[end], 0)
            if depth == 0:
                break
        annotation = split_top_level(annotation[len(prefix) : end])[0] + annotation[end + 1 :]
    annotation = annotation.replace("typing.SupportsInt | typing.SupportsIndex", "int")
    annotation = annotation.replace("typing.SupportsFloat | typing.SupportsIndex", "float")
    return annotation.replace("murmurex.", "")


def runtime_signature(function):
    """(parameters without self as (name, type, default), return type, docstring text)."""
    first, _, text = function.__doc__.partition("\n")
    head, _, returns = first.rpartition(" -> ")
    arguments = head[head.index("(") + 1 : -1]
    parameters = []
    for parameter in split_top_level(arguments)[1:]:
        name, _, rest = parameter.partition(": ")
        annotation, _, default = rest.partition(" = ")
        parameters.append((name, plain_type(annotation), default or None))
    return parameters, plain_type(returns), text.strip() or None


def stub_signature(node):
    arguments = node.args.args[1:]
    defaults = [None] * (len(arguments) - len(node.args.defaults)) + node.args.defaults
    parameters = [
        (a.arg, ast.unparse(a.annotation), None if d is None else ast.unparse(d))
        for a, d in zip(arguments, defaults)
    ]
    return parameters, ast.unparse(node.returns), ast.get_docstring(node, clean=False)


def stub_members(class_node):
    """name -> ('method', node) | ('property', node) | ('field', annotation, docstring)."""
    members = {}
    body = class_node.body
    for k, node in enumerate(body):
        if isinstance(node, ast.FunctionDef):
            is_property = any(ast.unparse(d) == "property" for d in node.decorator_list)
            members[node.name] = ("property" if is_property else "method", node)
        elif isinstance(node, ast.AnnAssign):
            after = body[k + 1] if k + 1 < len(body) else None
            doc = None
            if isinstance(after, ast.Expr) and isinstance(after.value, ast.Constant):
                doc = after.value.value
            members[node.target.id] = ("field", ast.unparse(node.annotation), doc)
    return members


@pytest.fixture(scope="module")
def stub_module():
    return ast.parse(STUB_FILE.read_text())


def test_stub_module_declares_the_runtime_classes(stub_module):
    public = [
        node.name
        for node in stub_module.body
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_")
    ]
    assert public == [name for name in vars(murmurex) if not name.startswith("_")]
    assert ast.get_docstring(stub_module, clean=False) == murmurex.__doc__


@pytest.mark.parametrize("class_name", CLASSES)
def test_stub_matches_runtime_members(stub_module, class_name):
    runtime = getattr(murmurex, class_name)
    (class_node,) = [
        node
        for node in stub_module.body
        if isinstance(node, ast.ClassDef) and node.name == class_name
    ]
    assert ast.get_docstring(class_node, clean=False) == runtime.__doc__
    members = stub_members(class_node)
    runtime_names = [name for name in vars(runtime) if not name.startswith("_")]
    assert sorted(members) == sorted(["__init__", *runtime_names])

    assert members["__init__"][0] == "method"
    assert stub_signature(members["__init__"][1]) == runtime_signature(runtime.__init__)
    for name in runtime_names:
        attribute = inspect.getattr_static(runtime, name)
        kind = members[name][0]
        if isinstance(attribute, property):
            getter = runtime_signature(attribute.fget)
            assert getter[0] == []
            if attribute.fset is None:
                assert kind == "property", name
                returns, doc = stub_signature(members[name][1])[1:]
            else:
                # A plain annotated attribute reads and writes one type.
                assert kind == "field", name
                assert runtime_signature(attribute.fset)[0] == [("arg0", getter[1], None)]
                returns, doc = members[name][1:]
            assert (returns, doc) == (getter[1], attribute.__doc__), name
        else:
            assert kind == "method", name
            assert stub_signature(members[name][1]) == runtime_signature(attribute), name
