"""Sphinx extension for the murmurex site: generated API and command-line pages, offline MathJax.

- ``lab-api``: one autodoc entry for every name in ``murmurex_lab.__all__``, grouped by the
  submodule that defines it, so a new public name is documented without editing a page.
- ``cli-help``: the help of the ``murmurex`` command and of each subcommand, taken from
  ``murmurex_lab.cli.build_parser()`` when the site is built.
- The house docstring style (``name: text`` lines, continuation lines indented) becomes Sphinx
  parameter fields; the compiled module's properties get their types from its stub.
- MathJax 2 from Debian's ``libjs-mathjax`` is copied into the site: nothing comes from the net.
"""

from __future__ import annotations

import argparse
import ast
import inspect
import os
import re
import shutil
from pathlib import Path
from typing import Any

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.application import Sphinx
from sphinx.util.docutils import SphinxDirective

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "murmurex-stubs" / "__init__.pyi"
MATHJAX_SOURCE = Path("/usr/share/javascript/mathjax")
# The parts of MathJax 2 that the TeX-AMS_CHTML configuration loads (input, output, fonts, menus).
MATHJAX_PARTS = (
    "MathJax.js",
    "config/TeX-AMS_CHTML.js",
    "config/local",
    "extensions",
    "jax/element",
    "jax/input/TeX",
    "jax/output/CommonHTML",
    "fonts/HTML-CSS/TeX/woff",
    "localization/en",
)

# The order and titles of the reference sections, with the submodules whose names each holds.
LAB_SECTIONS = {
    "Runs and recorded stores": ("recording.record", "storage.zarr_store", "storage.layout"),
    "Snapshots and checkpoints": ("storage.checkpoint",),
    "Parameters": ("core.parameters",),
    "Observables": ("core.observables",),
    "Analyses": ("analysis",),
    "Sweeps": ("sweeps", "ensembles.ensemble", "ensembles.size_series"),
    "Provenance": ("core.provenance",),
    "Build": ("_native",),
}


class LabApi(SphinxDirective):
    """Autodoc entries for every public name of ``murmurex_lab``."""

    def run(self) -> list[nodes.Node]:
        import murmurex_lab

        by_module: dict[str, list[str]] = {}
        for name in murmurex_lab.__all__:
            by_module.setdefault(murmurex_lab._EXPORTS[name], []).append(name)
        placed = {module for modules in LAB_SECTIONS.values() for module in modules}
        unknown = sorted(set(by_module) - placed)
        if unknown:
            raise self.error(f"murmurex_lab names come from submodules without a section: {unknown}")
        lines = [".. currentmodule:: murmurex_lab", ""]
        for title, modules in LAB_SECTIONS.items():
            names = [name for module in modules for name in by_module.get(module, [])]
            if not names:
                continue
            lines += [title, "-" * len(title), ""]
            for name in names:
                obj = getattr(murmurex_lab, name)
                if inspect.isclass(obj):
                    lines += [f".. autoclass:: {name}", "   :members:", ""]
                elif callable(obj):
                    lines += [f".. autofunction:: {name}", ""]
                else:
                    lines += [f".. autodata:: {name}", "   :no-value:", "", f"   ``{obj!r}``", ""]
        return self.parse_text_to_nodes("\n".join(lines), allow_section_headings=True)


class CliHelp(SphinxDirective):
    """The help text of the ``murmurex`` command and of each of its subcommands."""

    def run(self) -> list[nodes.Node]:
        from murmurex_lab.cli import build_parser

        # argparse wraps to the terminal's width: fix it, so the page does not depend on the shell.
        previous = os.environ.get("COLUMNS")
        os.environ["COLUMNS"] = "100"
        try:
            parser = build_parser()
            pages = [("murmurex", parser.format_help())]
            for action in parser._actions:
                if isinstance(action, argparse._SubParsersAction):
                    for name, sub in action.choices.items():
                        pages.append((f"murmurex {name}", sub.format_help()))
        finally:
            if previous is None:
                del os.environ["COLUMNS"]
            else:
                os.environ["COLUMNS"] = previous
        result: list[nodes.Node] = []
        for title, text in pages:
            section = nodes.section(ids=[nodes.make_id(title.replace(" ", "-"))])
            section += nodes.title(text=title)
            section += nodes.literal_block(text, text, language="text")
            result.append(section)
        return result


_FIELD = re.compile(r"^([A-Za-z_]\w*(?:, [A-Za-z_]\w*)*): (.*)$")


def _parameter_fields(app: Sphinx, what: str, name: str, obj: Any, options: Any,
                      lines: list[str]) -> None:
    """Turn ``name: text`` lines that name the object's parameters into ``:param name:`` fields."""
    if what not in ("function", "method", "class"):
        return
    try:
        params = set(inspect.signature(obj).parameters)
    except (TypeError, ValueError):
        return
    out: list[str] = []
    in_field = False
    for line in lines:
        match = _FIELD.match(line)
        if match and set(match.group(1).split(", ")) <= params:
            if out and out[-1] and not in_field:
                out.append("")  # a field list starts a new block
            out.append(f":param {match.group(1)}: {match.group(2)}")
            in_field = True
        elif in_field and line.startswith((" ", "\t")) and line.strip():
            out.append("   " + line.strip())
        else:
            if in_field and line.strip():
                out.append("")
            in_field = False
            out.append(line)
    lines[:] = out


def _stub_property_types() -> dict[str, str]:
    """``Class.name`` -> the annotation the stub gives each property and attribute."""
    tree = ast.parse(STUB.read_text())
    types: dict[str, str] = {}
    for cls in tree.body:
        if not isinstance(cls, ast.ClassDef):
            continue
        for item in cls.body:
            if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                types[f"{cls.name}.{item.target.id}"] = ast.unparse(item.annotation)
            elif isinstance(item, ast.FunctionDef) and item.returns is not None and any(
                    isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                types[f"{cls.name}.{item.name}"] = ast.unparse(item.returns)
    return types


class EngineClass(SphinxDirective):
    """``autoclass`` for a class of the compiled module, its properties typed as the stub types them.

    The bound properties carry their docstrings at run time but no annotations, so each is
    documented from its run-time docstring with the stub's type.
    """

    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        import murmurex

        name = self.arguments[0]
        cls = getattr(murmurex, name)
        types = _stub_property_types()
        properties = [k for k, v in vars(cls).items() if isinstance(v, property) and not k.startswith("_")]
        lines = [f".. autoclass:: murmurex.{name}", "   :members:"]
        if properties:
            lines.append(f"   :exclude-members: {', '.join(properties)}")
        lines.append("")
        for prop in properties:
            lines.append(f"   .. py:property:: {prop}")
            annotation = types.get(f"{name}.{prop}")
            if annotation is None:
                raise self.error(f"the stub of murmurex declares no type for {name}.{prop}")
            lines += [f"      :type: {annotation}", ""]
            doc = inspect.getdoc(getattr(cls, prop)) or ""
            lines += ["      " + line if line else "" for line in doc.splitlines()] + [""]
        return self.parse_text_to_nodes("\n".join(lines))


_BARS = re.compile(r"\|([^|\s`][^|`]*?)\|")


def _escape_bars(app: Sphinx, what: str, name: str, obj: Any, options: Any,
                 lines: list[str]) -> None:
    """|x| in prose is an absolute value, not a reStructuredText substitution."""
    for i, line in enumerate(lines):
        parts = line.split("``")
        parts[::2] = [_BARS.sub(r"\\|\1\\|", part) for part in parts[::2]]
        lines[i] = "``".join(parts)


_SELF = re.compile(r"^\(self(?:: [\w.]+)?(?:, |(?=\)))")


def _drop_self(app: Sphinx, what: str, name: str, obj: Any, options: Any, args: str | None,
               retann: str | None) -> tuple[str, str | None] | None:
    """pybind11's signatures name ``self``; Python's own (``inspect``) leave it out of bound calls."""
    if args and name.startswith("murmurex.") and what in ("class", "method"):
        return _SELF.sub("(", args), retann
    return None


def _copy_mathjax(app: Sphinx, exception: Exception | None) -> None:
    if exception is not None or app.builder.format != "html":
        return
    target = Path(app.outdir) / "_static" / "mathjax"
    for part in MATHJAX_PARTS:
        source = MATHJAX_SOURCE / part
        if source.is_dir():
            shutil.copytree(source, target / part, dirs_exist_ok=True)
        else:
            (target / part).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target / part)


def _check_mathjax(app: Sphinx) -> None:
    if not (MATHJAX_SOURCE / "MathJax.js").is_file():
        raise RuntimeError(f"MathJax 2 not found in {MATHJAX_SOURCE}: install the Debian package "
                           "libjs-mathjax (make docs does)")


def _copy_notebooks(app: Sphinx) -> None:
    # The tutorials are the notebooks in examples/, stored without outputs; the site executes copies.
    target = Path(app.srcdir) / "tutorials" / "generated"
    target.mkdir(parents=True, exist_ok=True)
    wanted = {p.name: p for p in sorted((ROOT / "examples").glob("*.ipynb"))}
    for stale in target.glob("*.ipynb"):
        if stale.name not in wanted:
            stale.unlink()
    for name, source in wanted.items():
        copy = target / name
        # Unchanged copies keep their time stamp, so an incremental build does not rerun them.
        if not copy.exists() or copy.read_bytes() != source.read_bytes():
            shutil.copyfile(source, copy)


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_directive("lab-api", LabApi)
    app.add_directive("cli-help", CliHelp)
    app.setup_extension("sphinx.ext.autodoc")
    app.connect("autodoc-process-docstring", _escape_bars)
    app.add_directive("engine-class", EngineClass)
    app.connect("autodoc-process-signature", _drop_self)
    app.connect("autodoc-process-docstring", _parameter_fields)
    app.connect("builder-inited", _check_mathjax)
    app.connect("builder-inited", _copy_notebooks)
    app.connect("build-finished", _copy_mathjax)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
