"""Sphinx configuration of the murmurex site (built by `make docs`, offline)."""

import sys
from pathlib import Path

import murmurex_lab

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "murmurex"
author = "The murmurex developers"
copyright = "2025, The murmurex developers"
release = murmurex_lab.__version__
version = release

extensions = [
    "myst_nb",
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    "murmurex_docs",
]

exclude_patterns = ["_build", "_ext", "**.ipynb_checkpoints"]
suppress_warnings = ["myst.header"]

# Markdown: $...$ and $$...$$ math (as GitHub renders it), ::: fences, anchors for headings.
myst_enable_extensions = ["dollarmath", "colon_fence", "deflist"]
myst_heading_anchors = 3

# Notebooks run at every build, in a temporary directory (the files they write stay out of
# the tree), and nothing is cached. A failing cell fails the build.
nb_execution_mode = "force"
nb_execution_in_temp = True
nb_execution_timeout = 120
nb_execution_raise_on_error = True
nb_execution_show_tb = True
nb_merge_streams = True
# No widget scripts from a CDN: the notebooks use none.
nb_ipywidgets_js = {}

autodoc_typehints = "signature"
autodoc_member_order = "bysource"
autoclass_content = "both"

# MathJax 2 from Debian's libjs-mathjax, copied into _static/mathjax by murmurex_docs.
mathjax_path = "mathjax/MathJax.js?config=TeX-AMS_CHTML"
# MathJax 2 finds Sphinx's \( \) and \[ \] delimiters (never $, so prices and shell
# variables stay text); MyST's own MathJax settings are for MathJax 3.
mathjax2_config = {"messageStyle": "none",
                   "tex2jax": {"inlineMath": [["\\(", "\\)"]], "displayMath": [["\\[", "\\]"]]}}
myst_update_mathjax = False

html_theme = "furo"
html_title = f"murmurex {release}"
html_static_path = []
html_last_updated_fmt = None
html_copy_source = False
html_show_sourcelink = False
