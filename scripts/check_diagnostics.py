#!/usr/bin/env python3
"""Every line the plug-in can write is listed in docs/diagnostics.md, and every
line listed there is one the plug-in writes.

Reads driver/ and datadevice/ for the texts that reach standard output or
standard error (through diagnostics::line, fprintf, fputs, std::cout, std::cerr
and the library's snmp_sess_perror) and for the reason texts composed at run
time that fill them, and compares both with the doc's two tables. Exits 1,
naming each line that is in one and not the other; 2, naming the place, on a
source or a doc row it cannot read (a line whose text is no literal among
them).

  python3 scripts/check_diagnostics.py [--root DIR]

Both sides meet in one form, a printf format: a text written piecewise
(`"a" << x << "b"`, `"a" + x + "b"`) reads as `a%s b`, every conversion of a
format reads as one placeholder. normalise() is that one place; read_code()
is the only part that knows the sources, so a header that holds the line
formats can take its place without a change to the rest.
"""

import argparse
import pathlib
import re
import sys

SOURCE_DIRS = ("driver", "datadevice")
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

# The only calls that may write a text that is no literal, by file, call and
# argument: net-snmp's own log lines, passed on whole, and its session report
# under the label the walk gives. Any other such call fails the check, as its
# line cannot be listed.
PASSED_THROUGH = (
    ("driver/snmp_process.cpp", "fputs", "text"),
    ("driver/snmp_process.cpp", "snmp_sess_perror", "failure_label"),
)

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


STREAM_NAMES = {"stderr": "stderr", "stdout": "stdout"}


def passed_through(path, at, call, argument):
    """Refuses a call that writes a text other than a literal, unless it is
    one of PASSED_THROUGH."""
    text = " ".join(t.text for t in argument)
    if (path, call, text) not in PASSED_THROUGH:
        raise ValueError(f"{path}:{at.line}: {call} writes {text!r}, no literal: write the line's"
                         f" format in the call, or add the call to PASSED_THROUGH")


def written_lines(path, ts):
    """(stream, format, line number) of each text the file writes."""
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
            found.append(("stdout" if name == "cout" else "stderr", as_format(pieces), t.line))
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
                # The library's "LABEL: its error text", through its log.
                label = literal_of(args[0])
                if label is None:
                    passed_through(path, t, name, args[0])
                found.append(("stderr", as_format([label, ": ", None]), t.line))
                continue
            else:
                stream, text = "stdout", args[0]
            if stream not in STREAM_NAMES:
                raise ValueError(f"{path}:{t.line}: {name} to a stream this check does not know")
            fmt = literal_of(text)
            if fmt is None:
                passed_through(path, t, name, text)
                fmt = "%s"  # a text passed through whole
            elif name not in ("fprintf", "printf", "diagnostics::line"):
                fmt = fmt.replace("%", "%%")
            found.append((stream, fmt, t.line))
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


def reason_texts(ts, name, composed=None):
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
                    if has_literal(expr):
                        found.append((concatenation(expr, composed), t.line))
                i = stop
            i += 1
    return found


def read_code(root):
    lines, reasons = {}, {}
    for folder in SOURCE_DIRS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".hpp", ".cc"):
                continue
            rel = path.relative_to(root).as_posix()
            ts = tokens(path.read_text())
            for stream, fmt, line in written_lines(rel, ts):
                lines.setdefault(normalise(fmt), (set(), f"{rel}:{line}"))[0].add(stream)
    for rel, function, group in REASON_SOURCES:
        path = root / rel
        if not path.exists():
            raise ValueError(f"{rel}: missing, named in REASON_SOURCES")
        ts = tokens(path.read_text())
        composed = {name: pieces for (file, name), pieces in COMPOSED.items() if file == rel}
        texts = reason_texts(ts, function, composed)
        if not texts:
            raise ValueError(f"{rel}: no reason of {function}, named in REASON_SOURCES")
        for fmt, line in texts:
            reasons.setdefault((group, normalise(fmt)), f"{rel}:{line}")
    return lines, reasons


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
        lines[normalise(fmt)] = (streams, fmt)
    for cells in table_rows(text, REASONS_HEADING):
        fmt = code_cell(cells[0], REASONS_HEADING)
        group = cells[1].strip("`")
        reasons[(group, normalise(fmt))] = fmt
    return lines, reasons


# --- comparing -----------------------------------------------------------------

def problems(root):
    code_lines, code_reasons = read_code(root)
    doc_lines, doc_reasons = read_doc(root)
    out = []
    flight = {(k, g, normalise(f)): state for k, g, f, state in IN_FLIGHT}
    for kind, group, fmt, state in IN_FLIGHT:
        key = normalise(fmt)
        in_code = key in code_lines if kind == "line" else (group, key) in code_reasons
        if (state == "not yet written") == in_code:
            out.append(f"in flight no more, drop it from IN_FLIGHT in {pathlib.Path(__file__).name}:"
                       f" {kind} {fmt!r}")
    for key, (streams, where) in sorted(code_lines.items()):
        if ("line", None, key) in flight:
            continue
        if key not in doc_lines:
            out.append(f"{where}: written, not in {DOC}: {key!r}")
        elif doc_lines[key][0] != streams:
            out.append(f"{where}: written on {', '.join(sorted(streams))}, {DOC} says "
                       f"{', '.join(sorted(doc_lines[key][0]))}: {key!r}")
    for key, (streams, fmt) in sorted(doc_lines.items()):
        if key not in code_lines and ("line", None, key) not in flight:
            out.append(f"{DOC}: listed, written by no code: {fmt!r}")
    for (group, key), where in sorted(code_reasons.items()):
        if (group, key) not in doc_reasons and ("reason", group, key) not in flight:
            out.append(f"{where}: reason of {group!r}, not in {DOC}: {key!r}")
    for (group, key), fmt in sorted(doc_reasons.items()):
        if (group, key) not in code_reasons and ("reason", group, key) not in flight:
            out.append(f"{DOC}: reason of {group!r} listed, given by no code: {fmt!r}")
    return out, len(code_lines), len(code_reasons), len(IN_FLIGHT)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    parser.add_argument("--list", action="store_true",
                        help="print what the code writes, as the check reads it, and stop")
    args = parser.parse_args()
    root = args.root
    if args.list:
        code_lines, code_reasons = read_code(root)
        for key, (streams, where) in sorted(code_lines.items()):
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
    print(f"check_diagnostics: {n_lines} lines and {n_reasons} reason texts written, each as"
          f" {DOC} lists them ({n_flight} in flight, see IN_FLIGHT)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
