"""The C API reference, read from the comments of include/qel/qel.h.

``.. qel-c-api::`` writes the header's declarations as Sphinx C-domain entries, in the
header's order: each ``/* ---- name ---- */`` line opens a section, a comment right above a
single declaration becomes its description, and a comment above several declarations (a run
without a blank line) introduces the run. Status codes, wrapper identifiers and the voiceprint
length are macros; the tunable parameters are enumerators. Every ``QEL_API`` function of the
header must come out as an entry: one the reader misses is reported as a build warning, which
the documentation build turns into an error.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles

logger = logging.getLogger(__name__)

# Include guards, the export macro and the C++ linkage lines say nothing to a reader.
_SKIPPED_MACROS = {"QEL_QEL_H", "QEL_API"}


@dataclass
class Decl:
    kind: str  # function, macro, type, struct, enumerators
    text: str  # the declaration, whitespace collapsed
    members: list[tuple[str, str]] = field(default_factory=list)  # struct members, comments


@dataclass
class Group:
    comment: str | None
    decls: list[Decl] = field(default_factory=list)


@dataclass
class Section:
    title: str | None
    groups: list[Group] = field(default_factory=list)


def _comment_text(raw: str) -> str:
    """The text of one /* ... */ comment: the markers and leading stars gone, paragraphs kept."""
    body = raw[2:-2]
    lines = [re.sub(r"^\s*\*?\s?", "", line).rstrip() for line in body.splitlines()]
    text = "\n".join(lines).strip()
    paragraphs = [" ".join(p.split()) for p in re.split(r"\n\s*\n", text)]
    return "\n\n".join(p for p in paragraphs if p)


def rst_escape(text: str) -> str:
    """Plain text as reStructuredText that renders as written (stars, underscores, ticks)."""
    return re.sub(r"([\\*`_|])", r"\\\1", text)


def _struct(text: str) -> Decl:
    m = re.match(r"typedef\s+struct\s+(\w+)\s*\{(.*)\}\s*(\w+)\s*;", text, re.S)
    if not m:
        raise ValueError(f"unreadable struct: {text[:60]}")
    members = []
    for line in m.group(2).splitlines():
        line = line.strip()
        if not line:
            continue
        mm = re.match(r"([^;]+);\s*(/\*(.*?)\*/)?", line)
        if not mm:
            raise ValueError(f"unreadable struct member: {line}")
        members.append((" ".join(mm.group(1).split()), (mm.group(3) or "").strip()))
    return Decl("struct", m.group(3), members)


def parse_header(source: str) -> tuple[str, list[Section], int]:
    """(file comment, sections, number of QEL_API functions in the text) of a header."""
    api_count = len(re.findall(r"^QEL_API\b", source, re.M))
    pos = 0
    intro = ""
    m = re.match(r"\s*(/\*.*?\*/)", source, re.S)
    if m:
        intro = _comment_text(m.group(1))
        pos = m.end()
    sections = [Section("types and constants")]
    group: Group | None = None
    pending: str | None = None
    # Tokens: comments, preprocessor lines, blank lines, and statements up to ';' at depth 0.
    token = re.compile(r"/\*.*?\*/|^[ \t]*#[^\n]*|\n[ \t]*\n|extern\s+\"C\"\s*\{|[^\s/#][^;{]*(\{[^}]*\})?[^;]*;",
                       re.S | re.M)
    while True:
        m = token.search(source, pos)
        if not m:
            break
        pos = m.end()
        tok = m.group(0)
        if tok.startswith("/*"):
            title = re.match(r"/\*\s*-{2,}\s*(.*?)\s*(-{2,}\s*)?\*/$", tok, re.S)
            if title:
                sections.append(Section(title.group(1)))
                group, pending = None, None
            else:
                pending, group = _comment_text(tok), None
            continue
        if not tok.strip():  # a blank line ends a run of declarations
            group, pending = None, None
            continue
        if tok.lstrip().startswith("#"):
            d = re.match(r"\s*#define\s+(\w+)\s+(.+)$", tok)
            if not d or d.group(1) in _SKIPPED_MACROS or not d.group(1).startswith("QEL_"):
                continue
            decl = Decl("macro", d.group(1), [(d.group(2).strip(), "")])
        else:
            text = " ".join(tok.split())
            if text.startswith('extern "C"'):
                continue
            if text.startswith("QEL_API "):
                decl = Decl("function", text[len("QEL_API "):].rstrip(";"))
            elif text.startswith("typedef struct") and "{" in text:
                decl = _struct(tok)
            elif text.startswith("typedef "):
                decl = Decl("type", text[len("typedef "):].rstrip(";"))
            elif text.startswith("enum"):
                body = re.search(r"\{(.*)\}", text).group(1)
                decl = Decl("enumerators", "", [(e.strip(), "") for e in body.split(",")])
            else:
                raise ValueError(f"unreadable declaration: {text[:60]}")
        if group is None:
            group = Group(pending)
            sections[-1].groups.append(group)
            pending = None
        group.decls.append(decl)
    return intro, sections, api_count


def _directive(decl: Decl, body: str | None) -> list[str]:
    out: list[str] = []
    if decl.kind == "function":
        out.append(f".. c:function:: {decl.text}")
    elif decl.kind == "macro":
        out += [f".. c:macro:: {decl.text}", "", f"   ``{decl.members[0][0]}``"]
    elif decl.kind == "type":
        out.append(f".. c:type:: {decl.text}")
    elif decl.kind == "struct":
        out.append(f".. c:struct:: {decl.text}")
    elif decl.kind == "enumerators":
        for name, _ in decl.members:
            out += [f".. c:enumerator:: {name}", ""]
        return out
    out.append("")
    if body:
        out += ["   " + line if line else "" for line in rst_escape(body).splitlines()]
        out.append("")
    for member, comment in decl.members if decl.kind == "struct" else []:
        out += [f"   .. c:member:: {member}", ""]
        if comment:
            out += [f"      {rst_escape(comment)}", ""]
    return out


def _name(function: str) -> str:
    return re.search(r"(\w+)\s*\(", function).group(1)


def _function_run(group: Group) -> list[str]:
    """A comment over several functions describes them together, as one entry, up to the first
    destroy function it does not name; the functions after that stand on their own."""
    described = []
    for d in group.decls:
        name = _name(d.text)
        if name.endswith("_destroy") and name not in group.comment:
            break
        described.append(d)
    first, *more = described
    prefix = ".. c:function:: "
    out = [prefix + first.text] + [" " * len(prefix) + d.text for d in more]
    out += [""] + ["   " + x if x else "" for x in rst_escape(group.comment).splitlines()] + [""]
    for d in group.decls[len(described):]:
        out += _directive(d, None)
    return out


def render(intro: str, sections: list[Section]) -> tuple[list[str], int]:
    """The reStructuredText of the parsed header, and the number of functions in it."""
    lines: list[str] = []
    for paragraph in intro.split("\n\n") if intro else []:
        lines += [rst_escape(paragraph), ""]
    functions = 0
    for section in sections:
        if section.title:
            title = section.title[0].upper() + section.title[1:]
            lines += [title, "-" * len(title), ""]
        for group in section.groups:
            if group.comment and len(group.decls) > 1 and all(
                    d.kind == "function" for d in group.decls):
                lines += _function_run(group)
                functions += len(group.decls)
                continue
            single = len(group.decls) == 1
            if group.comment and (not single or group.decls[0].kind == "macro"):
                lines += [rst_escape(group.comment), ""]
            macros: list[Decl] = []
            for decl in group.decls + [Decl("end", "")]:
                if decl.kind == "macro":
                    macros.append(decl)
                    continue
                if macros:  # a run of values reads best as one table
                    lines += [".. list-table::", "   :header-rows: 1", "   :widths: auto", "",
                              "   * - macro", "     - value"]
                    for d in macros:
                        lines += [f"   * - ``{d.text}``", f"     - ``{d.members[0][0]}``"]
                    lines.append("")
                    macros = []
                if decl.kind != "end":
                    functions += decl.kind == "function"
                    lines += _directive(decl, group.comment if single else None)
    return lines, functions


class CApiDirective(SphinxDirective):
    """``.. qel-c-api::`` (no arguments): the header named by ``qel_c_header`` in conf.py."""

    has_content = False

    def run(self) -> list[nodes.Node]:
        header = Path(self.config.qel_c_header)
        self.env.note_dependency(str(header))
        self.env.note_dependency(__file__)
        intro, sections, api_count = parse_header(header.read_text(encoding="utf-8"))
        lines, functions = render(intro, sections)
        if functions != api_count:
            logger.warning("%s declares %d QEL_API functions, the C API page shows %d",
                           header, api_count, functions, location=self.get_location())
        container = nodes.section()
        container.document = self.state.document
        nested_parse_with_titles(self.state, StringList(lines, str(header)), container)
        return container.children


def setup(app):
    app.add_config_value("qel_c_header", "", "env")
    app.add_directive("qel-c-api", CApiDirective)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
