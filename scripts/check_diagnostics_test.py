#!/usr/bin/env python3
"""check_diagnostics.py on a copy of the tree with one edit: it passes on the
tree as it is and fails, naming the line, on each edit that leaves code and
docs/diagnostics.md apart.

  python3 scripts/check_diagnostics_test.py [-v]
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECK = ROOT / "scripts" / "check_diagnostics.py"
COPIED = ("driver", "datadevice", "docs")


def run_check(edits):
    """(exit status, standard error) of the check on a copy with edits, each
    (file, old text, new text); old must be in the file once."""
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for folder in COPIED:
            shutil.copytree(ROOT / folder, root / folder)
        for rel, old, new in edits:
            if rel == CHECK.name:
                continue
            path = root / rel
            text = path.read_text()
            if text.count(old) != 1:
                raise AssertionError(f"{rel}: {old!r} is there {text.count(old)} times, not once")
            path.write_text(text.replace(old, new))
        # The copy's own check, so that an edit may change the check's tables.
        shutil.copy(CHECK, root / CHECK.name)
        for rel, old, new in edits:
            if rel == CHECK.name:
                path = root / rel
                path.write_text(path.read_text().replace(old, new))
        done = subprocess.run([sys.executable, str(root / CHECK.name), "--root", str(root)],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stderr


WALK_LINE = 'diagnostics::line("tavrel: SNMP OID did not advance\\n");'
DOC_ROW = ("| `tavrel: SNMP OID did not advance` | stderr | an answer's name is not past the one "
           "asked for | `did not advance` |\n")


class CheckDiagnostics(unittest.TestCase):
    def test_the_tree_passes(self):
        status, err = run_check([])
        self.assertEqual(status, 0, err)

    def test_an_edit_that_parts_code_and_doc_fails_naming_the_line(self):
        cases = [
            ("a new hook line",
             [("driver/subtree_walk.cpp", WALK_LINE,
               WALK_LINE + '\n      diagnostics::line("tavrel: SNMP walk odd for %s\\n", "x");')],
             "driver/subtree_walk.cpp:", "written, not in docs/diagnostics.md: 'tavrel: SNMP walk odd for %_'"),
            ("a new standard output line, written piecewise",
             [("datadevice/uni_data_device_round.h", 'std::cout << "rvSize is "',
               'std::cout << "rvSize now " << 3 << " rules" << std::endl;\n  std::cout << "rvSize is "')],
             "datadevice/uni_data_device_round.h:",
             "written, not in docs/diagnostics.md: 'rvSize now %_ rules'"),
            ("a new fputs line",
             [("driver/snmp_v3.cpp", 'std::fputs("tavrel: SNMPv3 is not available: no local engine id\\n", stderr);',
               'std::fputs("tavrel: SNMPv3 is not available: no local engine id\\n", stderr);\n'
               '      std::fputs("tavrel: SNMPv3 is not available: 100% gone\\n", stderr);')],
             "driver/snmp_v3.cpp:", "'tavrel: SNMPv3 is not available: 100% gone'"),
            ("a listed line the code no longer writes",
             [("driver/subtree_walk.cpp", WALK_LINE, "")],
             "docs/diagnostics.md: listed, written by no code:", "'tavrel: SNMP OID did not advance'"),
            ("a line the doc no longer lists",
             [("docs/diagnostics.md", DOC_ROW, "")],
             "driver/subtree_walk.cpp:", "written, not in docs/diagnostics.md: 'tavrel: SNMP OID did not advance'"),
            ("a line moved to the other stream",
             [("driver/snmp_v3.cpp", 'the USM did not register\\n", stderr)',
               'the USM did not register\\n", stdout)')],
             "written on stdout, docs/diagnostics.md says stderr:", "the USM did not register"),
            ("a refusal's text changed in the settings",
             [("datadevice/v3_settings.h", 'is longer than 32 bytes";', 'is longer than 32 octets";')],
             "datadevice/v3_settings.h:",
             "reason of 'settings refused', not in docs/diagnostics.md: "
             "'appSetting.security_name is longer than 32 octets'"),
            ("a refusal composed in the driver",
             [("driver/tavrel.cpp", 'refusal = "the library cannot take SNMPv3 sessions in this process";',
               'refusal = "the library cannot take SNMPv3 sessions for " + ip_;')],
             "reason of 'settings refused', not in docs/diagnostics.md:",
             "'the library cannot take SNMPv3 sessions for %_'"),
            ("a v3 failure's reason renamed",
             [("driver/snmp_v3.cpp", 'return "unknown engine id";', 'return "unknown engine";')],
             "reason of 'SNMPv3 failed' listed, given by no code:", "'unknown engine id'"),
            ("a line of a branch in flight already written",
             [(CHECK.name, "IN_FLIGHT = ()",
               'IN_FLIGHT = (("line", None, "tavrel: SNMP OID did not advance", "not yet written"),)')],
             "in flight no more, drop it from IN_FLIGHT", "did not advance"),
        ]
        for name, edits, where, what in cases:
            with self.subTest(name):
                status, err = run_check(edits)
                self.assertEqual(status, 1, err)
                failing = [l for l in err.splitlines() if where in l and what in l]
                self.assertEqual(len(failing), 1, err)
                # Nothing else: a renamed text is its new form and its old one.
                self.assertLessEqual(len(err.splitlines()), 2, err)

    def test_a_line_whose_text_is_no_literal_fails(self):
        status, err = run_check([("driver/subtree_walk.cpp", WALK_LINE,
                                  WALK_LINE + '\n      std::fputs(why.c_str(), stderr);')])
        self.assertEqual(status, 2, err)
        self.assertIn("driver/subtree_walk.cpp:", err)
        self.assertIn("fputs writes 'why . c_str ( )', no literal", err)

    def test_the_doc_may_name_a_conversion_by_its_type(self):
        # %ld for what the code writes with %d: the same line.
        status, err = run_check([("docs/diagnostics.md", "(status=%d, errstat=%ld)",
                                  "(status=%s, errstat=%d)")])
        self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main()
