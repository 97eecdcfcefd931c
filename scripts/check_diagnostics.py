#!/usr/bin/env python3
"""Every line the plug-in can write is a format of lines/plugin_lines.h,
written by the code from there and listed in docs/diagnostics.md, and every
line listed there is one of the header's.

Reads the header's formats, its table of lines (stream, reason) and its
reasons; reads driver/ and datadevice/ for the calls that write to standard
output or standard error (diagnostics::line, fprintf, fputs, plugin_lines::put
and the library's snmp_sess_perror) and for the reason texts composed at run
time that fill the lines. A call writes a format of the header by its name;
one that writes a literal, or a header format that no call writes, fails the
check, as do a stream that differs between code, header and doc, a doc row
whose `comm` reason is not the header's, and a reason text that one of
code, header and doc has and another does not. Exits 1, naming each; 2,
naming the place, on a source, header or doc row it cannot read.

  python3 scripts/check_diagnostics.py [--root DIR] [--list]

All sides meet in one form, a printf format: a text composed piecewise
(`"a" + x + "b"`) reads as `a%sb`, every conversion of a format reads as one
placeholder. normalise() is that one place.
"""

import argparse
import pathlib
import re
import sys

SOURCE_DIRS = ("driver", "datadevice")
HEADER = "lines/plugin_lines.h"
DOC = "docs/diagnostics.md"
LINES_HEADING = "## Every line"
REASONS_HEADING = "## Reason texts"

# Functions whose returned texts (and texts given to an `error` or `refusal`)
# are reasons that fill another line's placeholder, by the group the doc's
# reason table names.
REASON_SOURCES = (
    ("datadevice/v3_settings.h", "read", "settings refused"),
    ("datadevice/v3_settings.h", "read_file", "settings refused"),
    ("datadevice/v3_settings.h", "read_secret", "settings refused"),
    ("datadevice/v3_settings.h", "failed", "settings refused"),
    ("datadevice/v3_settings.h", "refusal_of", "settings refused"),
    ("driver/snmp_v3.cpp", "Credentials::derive", "settings refused"),
    ("driver/tavrel.cpp", "tavrel::read_v3_settings", "settings refused"),
    ("driver/snmp_v3.cpp", "reason", "SNMPv3 failed"),
    ("driver/v3_engine.cpp", "V3Engine::failure", "SNMPv3 failed"),
    ("driver/walk.cpp", "report_reason", "report ignored"),
)

# Variables that reason sources join into their texts, by file, with the
# text they always hold: they read as that text's pieces.
COMPOSED = {
    ("datadevice/v3_settings.h", "named"): ("appSetting.", None, " ", None),
}

# Lines that branches being merged beside this one add to the code or take
# out of it, already as the doc will read: (kind, group, format, what the
# code does for now). An entry whose code has caught up fails the check, so
# that it goes once its branch is in.
IN_FLIGHT = ()

# Lines the library writes itself, by file, call and argument, with the
# header's format for them: net-snmp's session report under the label the
# walk gives.
PASSED_THROUGH = (
    ("driver/snmp_process.cpp", "snmp_sess_perror", "failure_label", "kSessionReport"),
)

# The reason groups whose texts the header holds, with the names of its
# lists or texts for each: the code's reasons of the group are these.
HEADER_FILLS = {
    "SNMPv3 failed": ("kUsmReasons",),
    "report ignored": ("reason::kUnknownReport",),
}

# The header's Stream values as the streams they write to.
STREAMS = {"out": {"stdout"}, "err": {"stderr"}, "out_and_err": {"stdout", "stderr"}}

CONVERSION = re.compile(r"%(%|[-+ #0]*[0-9*]*(?:\.[0-9*]+)?(?:hh|h|ll|l|j|z|t|L)?[diouxXeEfFgGcsp])")


def normalise(fmt):
    """The comparable form of a printf format: its conversions as `%_`, `%%`
    as `%`, without the line's end."""
    fmt = fmt[:-1] if fmt.endswith("\n") else fmt
    return CONVERSION.sub(lambda m: "%" if m.group(1) == "%" else "%_", fmt)


def as_format(pieces):
    """A printf format of pieces that are texts (str) or values (None)."""
    return "".join("%s" if p is None else p.replace("%", "%%") for p in pieces)


# --- reading C++ -------------------------------------------------------------

TOKEN = re.compile(
    r"""(?P<skip>\s+|//[^\n]*|/\*.*?\*/|\#[^\n]*)
      | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
      | (?P<char>'(?:\\.|[^'\\\n])+')
      | (?P<name>[A-Za-z_][A-Za-z_0-9]*(?:::[A-Za-z_~][A-Za-z_0-9]*)*)
      | (?P<number>[0-9][0-9A-Za-z_.']*)
      | (?P<op><<=|>>=|<<|>>|::|->|==|!=|<=|>=|&&|\|\||\+\+|--|[-+*/%&|^!~=<>?:;,.(){}\[\]])""",
    re.S | re.X)

ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'",
           "a": "\a", "b": "\b", "f": "\f", "v": "\v", "?": "?"}


def unescape(literal):
    body = literal[literal.index('"') + 1:-1]
    return re.sub(r"\\(x[0-9A-Fa-f]+|.)",
                  lambda m: ESCAPES.get(m.group(1), chr(int(m.group(1)[1:], 16))
                                        if m.group(1)[0] == "x" else m.group(1)), body)


class Token:
    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line

    def __repr__(self):
        return f"{self.kind}:{self.text}"


def tokens(source):
    out, line, pos = [], 1, 0
    while pos < len(source):
        m = TOKEN.match(source, pos)
        if m is None:
            raise ValueError(f"line {line}: cannot read {source[pos:pos + 20]!r}")
        kind = m.lastgroup
        if kind != "skip":
            out.append(Token(kind, m.group(), line))
        line += m.group().count("\n")
        pos = m.end()
    # Adjacent literals are one.
    joined = []
    for t in out:
        if t.kind == "string" and joined and joined[-1].kind == "string":
            joined[-1] = Token("string", joined[-1].text[:-1] + unescaped_quote(t.text), joined[-1].line)
        else:
            joined.append(t)
    return joined


def unescaped_quote(literal):
    return literal[literal.index('"') + 1:]


OPEN, CLOSE = "([{", ")]}"


def balanced(ts, i):
    """Index past the bracket group that opens at ts[i]."""
    depth = 0
    for j in range(i, len(ts)):
        if ts[j].kind == "op" and ts[j].text in OPEN:
            depth += 1
        elif ts[j].kind == "op" and ts[j].text in CLOSE:
            depth -= 1
            if depth == 0:
                return j + 1
    raise ValueError(f"line {ts[i].line}: unbalanced bracket")


def split_top(ts, separator):
    """ts split at separator tokens outside brackets (and outside ?: for +)."""
    parts, depth, current = [], 0, []
    for t in ts:
        if t.kind == "op" and t.text in OPEN:
            depth += 1
        elif t.kind == "op" and t.text in CLOSE:
            depth -= 1
        if depth == 0 and t.kind == "op" and t.text == separator:
            parts.append(current)
            current = []
        else:
            current.append(t)
    parts.append(current)
    return parts


def literal_of(ts):
    """The text of an operand that is a literal (or std::string of one)."""
    if len(ts) == 1 and ts[0].kind == "string":
        return unescape(ts[0].text)
    if (len(ts) == 4 and ts[0].kind == "name" and ts[0].text in ("std::string", "std::string_view")
            and ts[2].kind == "string"):
        return unescape(ts[2].text)
    return None


def has_literal(ts):
    """Whether a string expression has a literal among its `+` operands."""
    return any(literal_of(p) is not None for p in split_top(ts, "+"))


def alternatives(ts):
    """The two branches of a top-level `c ? a : b`, or the expression itself."""
    ask = split_top(ts, "?")
    if len(ask) != 2:
        return [ts]
    branches = split_top(ask[1], ":")
    return branches if len(branches) == 2 else [ts]


def concatenation(ts, composed=None):
    """The format of a `a + b + ...` string expression; a part that is one of
    the `composed` names stands for its pieces."""
    pieces = []
    for part in split_top(ts, "+"):
        if composed and len(part) == 1 and part[0].kind == "name" and part[0].text in composed:
            pieces.extend(composed[part[0].text])
        else:
            pieces.append(literal_of(part))
    return as_format(pieces)


def statement(ts, i):
    """Index of the `;` that ends the statement holding ts[i]."""
    j = i
    while j < len(ts):
        if ts[j].kind == "op" and ts[j].text in OPEN:
            j = balanced(ts, j)
            continue
        if ts[j].kind == "op" and ts[j].text == ";":
            return j
        j += 1
    raise ValueError(f"line {ts[i].line}: statement without its end")


STREAM_NAMES = {"stderr": "stderr", "stdout": "stdout", "std::cout": "stdout",
                "std::cerr": "stderr"}


class Header:
    """The header's texts (full name -> (text, line number)), its table of
    lines and its lists of texts."""

    def __init__(self, root):
        path = root / HEADER
        if not path.exists():
            raise ValueError(f"{HEADER}: missing")
        self.texts, self.lists, self.rows = {}, {}, []
        ts = tokens(path.read_text())
        scopes, i = [], 0
        while i < len(ts):
            t = ts[i]
            if t.text == "namespace" and i + 2 < len(ts) and ts[i + 2].text == "{":
                scopes.append(ts[i + 1].text)
                i += 3
                continue
            if t.text == "{":
                scopes.append(None)
            elif t.text == "}" and scopes:
                scopes.pop()
            elif (t.text == "char" and i + 5 < len(ts) and ts[i + 1].kind == "name"
                  and [x.text for x in ts[i + 2:i + 5]] == ["[", "]", "="]
                  and ts[i + 5].kind == "string"):
                name = "::".join([n for n in scopes if n] + [ts[i + 1].text])
                name = name.removeprefix("plugin_lines::")
                self.texts[name] = (unescape(ts[i + 5].text), ts[i + 1].line)
            elif (t.text == "std::string_view" and i + 4 < len(ts) and ts[i + 2].text == "="
                  and ts[i + 3].kind == "name" and ts[i + 4].text == ";"
                  and self.resolve(ts[i + 3].text)):
                # Another name for a text.
                self.texts[ts[i + 1].text] = self.texts[self.resolve(ts[i + 3].text)]
            elif t.kind == "name" and t.text in ("kLines", "kUsmReasons") and ts[i + 1].text == "{":
                end = balanced(ts, i + 1)
                body = ts[i + 2:end - 1]
                if body and body[0].text == "{":  # {{ ... }}
                    body = body[1:-1]
                if t.text == "kUsmReasons":
                    self.lists[t.text] = [self.text_of(p, t) for p in split_top(body, ",") if p]
                else:
                    self.rows = [self.row_of(p) for p in split_top(body, ",") if p]
                i = end
                continue
            i += 1
        if not self.rows:
            raise ValueError(f"{HEADER}: no table kLines")

    def resolve(self, name):
        """The full name of a text the code names, or None."""
        name = name.removeprefix("plugin_lines::")
        if name in self.texts:
            return name
        found = [n for n in self.texts if n.endswith("::" + name)]
        return found[0] if len(found) == 1 else None

    def text_of(self, ts, at):
        if len(ts) != 1 or ts[0].kind != "name" or self.resolve(ts[0].text) is None:
            raise ValueError(f"{HEADER}:{at.line}: {' '.join(x.text for x in ts)!r} names no text")
        return self.resolve(ts[0].text)

    def row_of(self, ts):
        if not ts or ts[0].text != "{":
            raise ValueError(f"{HEADER}:{ts[0].line if ts else '?'}: a row of kLines is no {{...}}")
        cells = split_top(ts[1:-1], ",")
        if len(cells) != 5:
            raise ValueError(f"{HEADER}:{ts[0].line}: a row of kLines has {len(cells)} cells, not 5")
        fmt = self.text_of(cells[0], ts[0])
        stream = cells[1][-1].text.split("::")[-1] if cells[1] else ""
        reads = cells[2][-1].text.split("::")[-1] if cells[2] else ""
        if stream not in STREAMS:
            raise ValueError(f"{HEADER}:{ts[0].line}: stream {stream!r}")
        reasons = set()
        if [x.text for x in cells[3]] != ["{", "}"]:
            reasons.add(self.texts[self.text_of(cells[3], ts[0])][0])
        if reads == "status":
            if self.resolve("kTimeoutReason") is None:
                raise ValueError(f"{HEADER}: no kTimeoutReason, the reason of a status row's timeout")
            reasons.add(self.texts[self.resolve("kTimeoutReason")][0])
        return {"name": fmt, "format": self.texts[fmt][0], "line": ts[0].line,
                "streams": STREAMS[stream], "reads": reads, "reasons": reasons}

    def where(self, name):
        return f"{HEADER}:{self.texts[name][1]}"


def format_of(header, path, at, call, argument):
    """The header's name of the format a call writes; a literal or a name the
    header does not hold fails."""
    text = " ".join(t.text for t in argument)
    for file, passed_call, passed_argument, name in PASSED_THROUGH:
        if (file, passed_call, passed_argument) == (path, call, text):
            if header.resolve(name) is None:
                raise ValueError(f"{HEADER}: no {name}, named in PASSED_THROUGH")
            return header.resolve(name)
    if len(argument) == 1 and argument[0].kind == "name":
        name = header.resolve(argument[0].text)
        if name is None:
            raise ValueError(f"{path}:{at.line}: {call} writes {text!r}, no format of {HEADER}")
        return name
    if literal_of(argument) is not None:
        return Literal(literal_of(argument))
    raise ValueError(f"{path}:{at.line}: {call} writes {text!r}, no literal and no format of"
                     f" {HEADER}: write the line's format there and name it in the call, or add"
                     f" the call to PASSED_THROUGH")


class Literal(str):
    """A text a call writes as a literal, not through the header."""


def written_lines(header, path, ts):
    """(stream, header name or Literal, line number) of each text the file
    writes."""
    found = []
    for i, t in enumerate(ts):
        if t.kind != "name":
            continue
        name = t.text.removeprefix("std::")
        call = i + 1 < len(ts) and ts[i + 1].text == "("
        if name in ("cout", "cerr") and i + 1 < len(ts) and ts[i + 1].text == "<<":
            end = statement(ts, i)
            operands = split_top(ts[i + 2:end], "<<")
            pieces = []
            for op in operands:
                if len(op) == 1 and op[0].text in ("std::endl", "endl"):
                    pieces.append("\n")
                else:
                    pieces.append(literal_of(op))
            found.append(("stdout" if name == "cout" else "stderr", Literal(as_format(pieces)), t.line))
        elif (name.split("::")[-1] == "put" and name in ("put", "plugin_lines::put")
              and i + 4 < len(ts) and ts[i + 1].text == "<" and ts[i + 3].text == ">"
              and ts[i + 4].text == "("):
            args = split_top(ts[i + 5:balanced(ts, i + 4) - 1], ",")
            stream = STREAM_NAMES.get(args[0][-1].text if args and args[0] else "")
            if stream is None:
                raise ValueError(f"{path}:{t.line}: put to a stream this check does not know")
            found.append((stream, format_of(header, path, t, "put", [ts[i + 2]]), t.line))
        elif call and name in ("fprintf", "fputs", "printf", "puts", "diagnostics::line",
                               "snmp_sess_perror"):
            args = split_top(ts[i + 2:balanced(ts, i + 1) - 1], ",")
            if name == "diagnostics::line":
                stream, text = "stderr", args[0]
            elif name == "fprintf":
                stream, text = args[0][-1].text if args[0] else "", args[1]
            elif name == "fputs":
                stream, text = args[1][-1].text if args[1] else "", args[0]
            elif name == "snmp_sess_perror":
                stream, text = "stderr", args[0]
            else:
                stream, text = "stdout", args[0]
            if stream not in STREAM_NAMES:
                raise ValueError(f"{path}:{t.line}: {name} to a stream this check does not know")
            fmt = format_of(header, path, t, name, text)
            if name in ("fputs", "puts"):
                # The text itself, not a format.
                if isinstance(fmt, Literal):
                    fmt = Literal(fmt.replace("%", "%%"))
                elif "%" in header.texts[fmt][0]:
                    raise ValueError(f"{path}:{t.line}: {name} writes {fmt}, a format with a"
                                     f" conversion: write it with fprintf")
            found.append((STREAM_NAMES[stream], fmt, t.line))
    return found


def session_labels(header, path, ts):
    """(label, line number) of each literal or name a call of open_session
    labels the library's session report with."""
    found = []
    for i, t in enumerate(ts):
        if t.kind == "name" and t.text.split("::")[-1] == "open_session" and ts[i + 1].text == "(":
            args = split_top(ts[i + 2:balanced(ts, i + 1) - 1], ",")
            if len(args) < 2:
                continue
            if literal_of(args[1]) is not None:
                found.append((literal_of(args[1]), t.line))
            elif len(args[1]) == 1 and header.resolve(args[1][0].text):
                found.append((header.texts[header.resolve(args[1][0].text)][0], t.line))
    return found


def function_body(ts, name):
    """Token range of the body of each definition of function `name`."""
    bodies = []
    for i, t in enumerate(ts):
        if t.kind != "name" or t.text != name:
            continue
        if not (i + 1 < len(ts) and ts[i + 1].text == "("):
            continue
        j = balanced(ts, i + 1)
        while j < len(ts) and ts[j].text not in ("{", ";", "=", ")", ","):
            j += 1  # const, noexcept, trailing return
        if j < len(ts) and ts[j].text == "{":
            bodies.append((j + 1, balanced(ts, j) - 1))
    return bodies


def reason_texts(header, ts, name, composed=None):
    """(format, line number) of each reason the function returns or sets."""
    found = []
    for start, end in function_body(ts, name):
        i = start
        while i < end:
            t = ts[i]
            target = (t.kind == "name" and t.text.split(".")[-1] in ("error", "refusal")
                      and i + 1 < end and ts[i + 1].text == "=")
            if (t.kind == "name" and t.text == "return") or target:
                first = i + (1 if t.text == "return" else 2)
                stop = statement(ts, first)
                for expr in alternatives(ts[first:stop]):
                    named = (header.resolve(expr[0].text)
                             if len(expr) == 1 and expr[0].kind == "name" else None)
                    if named is not None:
                        found.append((header.texts[named][0].replace("%", "%%"), t.line))
                    elif has_literal(expr):
                        found.append((concatenation(expr, composed), t.line))
                i = stop
            i += 1
    return found


def read_code(root, header):
    """What the code writes, {header name or Literal: (streams, where)}, the
    labels of its session reports [(label, where)], and its reasons,
    {(group, normalised format): where}."""
    writes, labels, reasons = {}, [], {}
    for folder in SOURCE_DIRS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".hpp", ".cc"):
                continue
            rel = path.relative_to(root).as_posix()
            ts = tokens(path.read_text())
            for stream, fmt, line in written_lines(header, rel, ts):
                writes.setdefault(fmt, (set(), f"{rel}:{line}"))[0].add(stream)
            labels.extend((label, f"{rel}:{line}") for label, line in session_labels(header, rel, ts))
    for rel, function, group in REASON_SOURCES:
        path = root / rel
        if not path.exists():
            raise ValueError(f"{rel}: missing, named in REASON_SOURCES")
        ts = tokens(path.read_text())
        composed = {name: pieces for (file, name), pieces in COMPOSED.items() if file == rel}
        texts = reason_texts(header, ts, function, composed)
        if not texts:
            raise ValueError(f"{rel}: no reason of {function}, named in REASON_SOURCES")
        for fmt, line in texts:
            reasons.setdefault((group, normalise(fmt)), f"{rel}:{line}")
    return writes, labels, reasons


def code_lines(header, writes):
    """What the code writes as the doc lists it: {normalised format: (streams,
    where)}."""
    lines = {}
    for fmt, (streams, where) in writes.items():
        text = header.texts[fmt][0] if fmt in header.texts else fmt
        entry = lines.setdefault(normalise(text), (set(), where))
        entry[0].update(streams)
    return lines


# --- reading the doc -----------------------------------------------------------

def table_rows(text, heading):
    """The cells of each row of the first table after heading."""
    start = text.find("\n" + heading + "\n")
    if start < 0:
        raise ValueError(f"{DOC}: no section {heading!r}")
    rows = []
    for line in text[start + len(heading) + 2:].splitlines():
        if line.startswith("#"):
            break
        if not line.startswith("|"):
            if rows:
                break
            continue
        cells = [c.strip() for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
        if all(re.fullmatch(r":?-+:?", c) for c in cells):
            continue
        rows.append(cells)
    return rows[1:]  # the header row


def code_cell(cell, where):
    m = re.fullmatch(r"`([^`]+)`", cell)
    if m is None:
        raise ValueError(f"{DOC}: {where}: first cell is not one `format`: {cell}")
    return m.group(1).replace("\\|", "|")


def read_doc(root):
    text = (root / DOC).read_text()
    lines, reasons = {}, {}
    for cells in table_rows(text, LINES_HEADING):
        fmt = code_cell(cells[0], LINES_HEADING)
        streams = set(re.findall(r"\b(stdout|stderr)\b", cells[1]))
        if not streams:
            raise ValueError(f"{DOC}: {fmt}: no stream named")
        if normalise(fmt) in lines:
            raise ValueError(f"{DOC}: {fmt}: listed twice")
        lines[normalise(fmt)] = (streams, fmt, cells[-1])
    for cells in table_rows(text, REASONS_HEADING):
        fmt = code_cell(cells[0], REASONS_HEADING)
        group = cells[1].strip("`")
        reasons[(group, normalise(fmt))] = fmt
    return lines, reasons


# --- comparing -----------------------------------------------------------------

def told(cell):
    """The reasons a doc row's `comm` cell names; None for "–", a line that
    is no failure line."""
    if cell.startswith("–"):
        return None
    return set(re.findall(r"`([^`]+)`", cell))


def problems(root):
    header = Header(root)
    writes, labels, code_reasons = read_code(root, header)
    doc_lines, doc_reasons = read_doc(root)
    written = code_lines(header, writes)
    out = []
    flight = {(k, g, normalise(f)): state for k, g, f, state in IN_FLIGHT}
    for kind, group, fmt, state in IN_FLIGHT:
        key = normalise(fmt)
        in_code = key in written if kind == "line" else (group, key) in code_reasons
        if (state == "not yet written") == in_code:
            out.append(f"in flight no more, drop it from IN_FLIGHT in {pathlib.Path(__file__).name}:"
                       f" {kind} {fmt!r}")

    # The code against the header: each line written by its format's name,
    # on the header's stream; each row written.
    rows = {row["name"]: row for row in header.rows}
    header_lines = {}
    for row in header.rows:
        key = normalise(row["format"])
        if key in header_lines:
            raise ValueError(f"{HEADER}:{row['line']}: {row['format']!r} is a row twice")
        header_lines[key] = row
    for fmt, (streams, where) in sorted(writes.items()):
        if ("line", None, normalise(header.texts.get(fmt, (fmt,))[0])) in flight:
            continue
        if isinstance(fmt, Literal):
            out.append(f"{where}: written as a literal, not a format of {HEADER}: {normalise(fmt)!r}")
        elif fmt not in rows:
            out.append(f"{where}: writes {fmt}, no row of {HEADER}'s kLines")
        elif rows[fmt]["streams"] != streams:
            out.append(f"{where}: written on {', '.join(sorted(streams))}, {HEADER} says "
                       f"{', '.join(sorted(rows[fmt]['streams']))}: {normalise(rows[fmt]['format'])!r}")
    for row in header.rows:
        key = normalise(row["format"])
        if row["name"] not in writes and ("line", None, key) not in flight:
            out.append(f"{HEADER}:{row['line']}: a row written by no code: {key!r}")
    label = header.texts["kSessionLabel"][0]
    for text, where in labels:
        if text != label:
            out.append(f"{where}: labels the library's session report {text!r}, {HEADER} says"
                       f" {label!r}")

    # The header against the doc: each row listed, on its streams, with the
    # reasons the header gives it.
    for key, row in sorted(header_lines.items()):
        where = f"{HEADER}:{row['line']}"
        if key not in doc_lines:
            if ("line", None, key) not in flight:
                out.append(f"{where}: not in {DOC}: {key!r}")
            continue
        streams, _, cell = doc_lines[key]
        if streams != row["streams"]:
            out.append(f"{where}: on {', '.join(sorted(row['streams']))}, {DOC} says "
                       f"{', '.join(sorted(streams))}: {key!r}")
        named = told(cell)
        if (row["reads"] == "none") != (named is None) or not row["reasons"] <= (named or set()):
            gives = ", ".join(sorted(row["reasons"])) or ("none" if row["reads"] == "none"
                                                          else "the line's own")
            out.append(f"{where}: reason {gives}, {DOC}'s `comm` reason says {cell!r}: {key!r}")
    for key, (streams, fmt, cell) in sorted(doc_lines.items()):
        if key not in header_lines and ("line", None, key) not in flight:
            out.append(f"{DOC}: listed, not in {HEADER}: {fmt!r}")

    # Reasons: the header's for its groups are the code's; the code's are the doc's.
    for group, names in sorted(HEADER_FILLS.items()):
        texts = {}
        for name in names:
            full = header.resolve(name)
            members = header.lists.get(name, [full] if full else [])
            if not members:
                raise ValueError(f"{HEADER}: no {name}, named in HEADER_FILLS")
            for member in members:
                texts[normalise(header.texts[member][0].replace("%", "%%"))] = header.where(member)
        for key, where in sorted(texts.items()):
            if (group, key) not in code_reasons:
                out.append(f"{where}: reason of {group!r}, given by no code: {key!r}")
        for (g, key), where in sorted(code_reasons.items()):
            if g == group and key not in texts:
                out.append(f"{where}: reason of {group!r}, not in {HEADER}: {key!r}")
    for (group, key), where in sorted(code_reasons.items()):
        if (group, key) not in doc_reasons and ("reason", group, key) not in flight:
            out.append(f"{where}: reason of {group!r}, not in {DOC}: {key!r}")
    for (group, key), fmt in sorted(doc_reasons.items()):
        if (group, key) not in code_reasons and ("reason", group, key) not in flight:
            out.append(f"{DOC}: reason of {group!r} listed, given by no code: {fmt!r}")
    return out, len(written), len(code_reasons), len(IN_FLIGHT)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    parser.add_argument("--list", action="store_true",
                        help="print what the code writes, as the check reads it, and stop")
    args = parser.parse_args()
    root = args.root
    if args.list:
        header = Header(root)
        writes, _, code_reasons = read_code(root, header)
        for key, (streams, where) in sorted(code_lines(header, writes).items()):
            print(f"line   {','.join(sorted(streams)):13} {key!r}  {where}")
        for (group, key), where in sorted(code_reasons.items()):
            print(f"reason {group:16} {key!r}  {where}")
        return 0
    try:
        found, n_lines, n_reasons, n_flight = problems(root)
    except ValueError as e:
        print(f"check_diagnostics: {e}", file=sys.stderr)
        return 2
    for p in found:
        print(f"check_diagnostics: {p}", file=sys.stderr)
    if found:
        return 1
    print(f"check_diagnostics: {n_lines} lines and {n_reasons} reason texts written, each from"
          f" {HEADER} and as {DOC} lists them ({n_flight} in flight, see IN_FLIGHT)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
