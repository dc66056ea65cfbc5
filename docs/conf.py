"""Sphinx configuration of the qel_sdk documentation site.

Build: ``.venv/bin/python -m sphinx -W --keep-going -b html docs build/docs``. The Python
API pages import the installed ``qel_sdk``; the C API page is read from
``include/qel/qel.h`` by ``_ext/qel_c_api.py``.
"""

import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "qel_sdk"
author = "the qel_sdk developers"
copyright = "2027, the qel_sdk developers"

try:
    import qel_sdk

    release = qel_sdk.__version__
except ImportError:  # the API pages then fail loudly through autodoc
    release = ""
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "qel_c_api",
    "qel_stub_signatures",
    "qel_cli_help",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "requirements.txt"]
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

# The headers' export macro in front of every C declaration.
c_id_attributes = ["QEL_API"]

autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": True}
autodoc_typehints = "signature"
napoleon_google_docstring = True
napoleon_numpy_docstring = False
napoleon_use_rtype = False

qel_c_header = str(ROOT / "include" / "qel" / "qel.h")
qel_python_stub = str(ROOT / "python" / "qel_sdk" / "__init__.pyi")

html_theme = "furo"
html_title = f"qel_sdk {release}"
pygments_style = "sphinx"
