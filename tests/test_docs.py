"""The documentation site: it builds offline with warnings as errors, its links resolve, nothing
it loads comes from the network, and every public name of both packages has a reference entry."""

import argparse
import os
import re
import signal
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest

pytest.importorskip("sphinx")
pytest.importorskip("myst_nb")
pytest.importorskip("furo")

import murmurex  # noqa: E402
import murmurex_lab  # noqa: E402
from murmurex_lab.cli import build_parser  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
MATHJAX = Path("/usr/share/javascript/mathjax/MathJax.js")
# Tags and attributes through which a page loads something (as opposed to linking to it).
ASSET_ATTRIBUTES = {
    "script": "src", "img": "src", "iframe": "src", "source": "src", "video": "src",
    "audio": "src", "embed": "src", "object": "data", "link": "href",
}
# <link rel=...> values that load nothing.
NAVIGATION_RELS = {"index", "search", "next", "prev", "canonical", "author", "license", "help"}
REMOTE_CSS = re.compile(r"(?:url\(\s*['\"]?|@import\s+['\"])(?:https?:)?//", re.I)
BUILD_TIMEOUT = 480
LOG_LIMIT = 20_000


class _Page(HTMLParser):
    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.ids: set[str] = set()
        self.links: list[tuple[str, str, str]] = []   # (tag, attribute, value)
        self.rels: list[tuple[str, str]] = []         # (rel, href) of <link>
        self.styles: list[str] = []
        self._in_style = False

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        values = {k: v or "" for k, v in attrs}
        for key in ("id", "name"):
            if values.get(key):
                self.ids.add(values[key])
        for attribute in ("href", "src", "data"):
            if attribute in values:
                self.links.append((tag, attribute, values[attribute]))
        if tag == "link":
            self.rels.append((values.get("rel", ""), values.get("href", "")))
        self._in_style = tag == "style"
        if "style" in values:
            self.styles.append(values["style"])

    def handle_data(self, data: str) -> None:
        if self._in_style:
            self.styles.append(data)

    def handle_endtag(self, tag: str) -> None:
        if tag == "style":
            self._in_style = False


def _parse(path: Path) -> _Page:
    page = _Page()
    page.feed(path.read_text(encoding="utf-8"))
    return page


def _restore_sigint() -> None:
    # The build's kernels and Dask threads stop on Ctrl-C like any command.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.fixture(scope="module")
def site(tmp_path_factory: pytest.TempPathFactory) -> Path:
    if not MATHJAX.is_file():
        pytest.skip("Debian's libjs-mathjax is not installed (make docs installs it)")
    work = tmp_path_factory.mktemp("docs")
    out, log = work / "html", work / "build.log"
    package_root = str(Path(murmurex_lab.__file__).resolve().parents[1])
    env = {**os.environ,
           "PYTHONPATH": os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")]))}
    with log.open("wb") as sink:
        done = subprocess.run(
            [sys.executable, "-m", "sphinx", "-q", "-W", "--keep-going", "-b", "html",
             "-d", str(work / "doctrees"), str(ROOT / "docs"), str(out)],
            cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT,
            timeout=BUILD_TIMEOUT, preexec_fn=_restore_sigint, check=False)
    with log.open("rb") as source:
        source.seek(max(0, log.stat().st_size - LOG_LIMIT))
        tail = source.read().decode(errors="replace")
    assert done.returncode == 0, f"sphinx-build failed (exit {done.returncode}):\n{tail}"
    return out


@pytest.fixture(scope="module")
def pages(site: Path) -> dict[Path, _Page]:
    return {path: _parse(path) for path in sorted(site.rglob("*.html"))}


def test_internal_links_resolve(site: Path, pages: dict[Path, _Page]) -> None:
    broken = []
    for path, page in pages.items():
        for tag, attribute, value in page.links:
            url = urlsplit(value)
            if url.scheme or value.startswith("//") or not value:
                continue
            target = (path.parent / unquote(url.path)).resolve() if url.path else path
            where = f"{path.relative_to(site)}: <{tag} {attribute}={value!r}>"
            if target.is_dir():
                target = target / "index.html"
            if not target.is_file():
                broken.append(f"{where}: no file {target}")
            elif url.fragment and target.suffix == ".html":
                ids = pages[target].ids if target in pages else _parse(target).ids
                if unquote(url.fragment) not in ids:
                    broken.append(f"{where}: no anchor #{url.fragment}")
    assert not broken, "\n".join(broken)


def test_nothing_is_loaded_from_the_network(site: Path, pages: dict[Path, _Page]) -> None:
    remote = []
    for path, page in pages.items():
        rels = dict((href, rel) for rel, href in page.rels)
        for tag, attribute, value in page.links:
            if ASSET_ATTRIBUTES.get(tag) != attribute:
                continue
            if tag == "link" and set(rels.get(value, "").split()) <= NAVIGATION_RELS:
                continue
            if urlsplit(value).scheme or value.startswith("//"):
                remote.append(f"{path.relative_to(site)}: <{tag} {attribute}={value!r}>")
        remote += [f"{path.relative_to(site)}: style {s[:80]!r}" for s in page.styles if REMOTE_CSS.search(s)]
    for css in site.rglob("*.css"):
        if REMOTE_CSS.search(css.read_text(encoding="utf-8", errors="replace")):
            remote.append(str(css.relative_to(site)))
    assert not remote, "\n".join(remote)
    # The equations are typeset by the copy of MathJax inside the site.
    scripts = [v for _, a, v in pages[site / "model.html"].links if "MathJax.js" in v]
    assert scripts and (site / "model.html").read_text(encoding="utf-8").count('class="math') > 0
    assert all((site / urlsplit(v).path).is_file() for v in scripts), scripts


def _engine_names() -> list[str]:
    names = []
    for cls in (murmurex.Parameters, murmurex.MT19937, murmurex.Simulation2d):
        names.append(f"murmurex.{cls.__name__}")
        names += [f"murmurex.{cls.__name__}.{m}" for m in vars(cls) if not m.startswith("_")]
    return names


@pytest.mark.parametrize("name", _engine_names() + [f"murmurex_lab.{n}" for n in murmurex_lab.__all__])
def test_every_public_name_has_a_reference_entry(name: str, pages: dict[Path, _Page], site: Path) -> None:
    module = name.partition(".")[0]
    assert name in pages[site / "api" / f"{module}.html"].ids


def _subcommands() -> list[str]:
    parser = build_parser()
    return [name for action in parser._actions if isinstance(action, argparse._SubParsersAction)
            for name in action.choices]


@pytest.mark.parametrize("name", _subcommands())
def test_every_subcommand_has_its_help_on_the_command_line_page(
        name: str, pages: dict[Path, _Page], site: Path) -> None:
    page = site / "cli.html"
    assert f"murmurex-{name}" in pages[page].ids
    assert f"usage: murmurex {name}" in page.read_text(encoding="utf-8")


@pytest.mark.parametrize(("page", "at_least"), [("getting-started.html", 1),
                                                 ("tutorials/generated/quickstart.html", 3)])
def test_executed_pages_show_their_figures(page: str, at_least: int, pages: dict[Path, _Page],
                                           site: Path) -> None:
    figures = [v for tag, a, v in pages[site / page].links
               if tag == "img" and a == "src" and "_images/" in v]
    assert len(figures) >= at_least, figures
