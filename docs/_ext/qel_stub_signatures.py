"""Signatures and member order of the extension's classes, taken from the package's stubs.

The compiled classes tell autodoc their parameter names only; ``python/qel_sdk/__init__.pyi``
(named by ``qel_python_stub`` in conf.py) has the types, defaults and return types, so autodoc
shows those. An object the stubs do not name keeps what autodoc found. The stubs also give
the order of each class's members (``autodoc_member_order = "bysource"``): autodoc reads the
source order of module ``qel_sdk`` from the stub file instead of ``__init__.py``, which holds
none of the compiled classes.
"""

from __future__ import annotations

import ast
from pathlib import Path


def stub_signatures(source: str, module: str = "qel_sdk") -> dict[str, tuple[str, str | None]]:
    """{"qel_sdk.Class.method": ("(args)", "return annotation" or None)} of a stub file.

    ``self`` and ``cls`` are left out; of overloads, the first one counts. ``__init__``
    gives the class's own signature, with no return annotation."""
    out: dict[str, tuple[str, str | None]] = {}

    def add(name: str, fn: ast.FunctionDef | ast.AsyncFunctionDef, is_method: bool) -> None:
        if name in out:
            return
        args = fn.args
        if is_method and args.posonlyargs + args.args:
            first = (args.posonlyargs + args.args)[0].arg
            if first in ("self", "cls"):
                if args.posonlyargs:
                    args.posonlyargs = args.posonlyargs[1:]
                else:
                    args.args = args.args[1:]
        returns = ast.unparse(fn.returns) if fn.returns is not None else None
        out[name] = (f"({ast.unparse(args)})", returns)

    tree = ast.parse(source)
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            add(f"{module}.{node.name}", node, False)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    if item.name == "__init__":
                        add(f"{module}.{node.name}", item, True)
                        out[f"{module}.{node.name}"] = (out[f"{module}.{node.name}"][0], None)
                    else:
                        add(f"{module}.{node.name}.{item.name}", item, True)
    return out


def _signature(app, what, name, obj, options, signature, return_annotation):
    stubs = app.env.qel_stub_signatures if hasattr(app.env, "qel_stub_signatures") else None
    if stubs is None:
        path = Path(app.config.qel_python_stub)
        stubs = stub_signatures(path.read_text(encoding="utf-8"))
        app.env.qel_stub_signatures = stubs
    if what in ("function", "method", "class") and name in stubs:
        return stubs[name]
    return None


def _source_order_from_stubs(app):
    from sphinx.pycode import ModuleAnalyzer

    analyzer = ModuleAnalyzer.for_file(app.config.qel_python_stub, "qel_sdk")
    ModuleAnalyzer.cache["module", "qel_sdk"] = analyzer


def setup(app):
    app.add_config_value("qel_python_stub", "", "env")
    app.connect("autodoc-process-signature", _signature)
    app.connect("builder-inited", _source_order_from_stubs)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
