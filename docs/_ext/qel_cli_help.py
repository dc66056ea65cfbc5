"""``.. qel-cli-help::``: the help of ``python -m qel_sdk`` and of each of its commands, as the
installed package prints it, so the page cannot drift from the tool."""

from __future__ import annotations

import argparse
import os

from docutils import nodes
from sphinx.util.docutils import SphinxDirective

PROG = "python -m qel_sdk"


def command_helps() -> list[tuple[str, str]]:
    """[(command, help text)], the tool's own help first, at a width of 92 columns."""
    from qel_sdk import _cli

    # The help names the cache directory of the machine that builds the page; the page shows
    # the default a reader's machine has when XDG_CACHE_HOME is not set, ~/.cache/qel_sdk.
    saved = {k: os.environ.get(k) for k in ("COLUMNS", "XDG_CACHE_HOME", "HOME")}
    os.environ.pop("XDG_CACHE_HOME", None)
    os.environ.update(COLUMNS="92", HOME="~")
    try:
        parser = _cli._parser(PROG)
        out = [("", parser.format_help())]
        for action in parser._actions:
            if isinstance(action, argparse._SubParsersAction):
                out += [(name, sub.format_help()) for name, sub in action.choices.items()]
        return out
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


class CliHelpDirective(SphinxDirective):
    has_content = False

    def run(self) -> list[nodes.Node]:
        out: list[nodes.Node] = []
        for name, text in command_helps():
            title = f"{PROG} {name}".strip()
            section = nodes.section(ids=[nodes.make_id("cli-" + (name or "tool"))])
            section += nodes.title(text=title)
            block = nodes.literal_block(text, text)
            block["language"] = "text"
            section += block
            out.append(section)
        return out


def setup(app):
    app.add_directive("qel-cli-help", CliHelpDirective)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
