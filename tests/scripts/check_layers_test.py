#!/usr/bin/env python3
"""The layer check finds each include where the compiler would and names it
when it points up, whatever form the include line takes, and names a lower
floor that holds a program's namespace or main.

    check_layers_test.py CHECK-LAYERS-SCRIPT
"""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else None

# Headers of a small tree: the ground, the certificates, the public headers.
HEADERS = ["core/status.h", "pki/mapping.h", "include/plr_range.h", "include/mapping.h", "admin/main.h"]

# (including file, include line, whether the check must name it)
CASES = [
    ("core/status.cpp", '#include "pki/mapping.h"', True),
    ("core/status.cpp", "#include <pki/mapping.h>", True),
    ("core/status.cpp", '#include "../pki/mapping.h"', True),
    ("core/status.cpp", '#  include "plr_range.h"', True),
    ("pki/mapping.cpp", "#include <mapping.h>", True),
    ("pki/mapping.cpp", '#include "mapping.h"', False),
    ("pki/mapping.cpp", '#include "../core/status.h"', False),
    ("core/status.cpp", '#include "status.h"', False),
    ("core/status.cpp", "#include <vector>", False),
    ("core/status.cpp", "namespace guard::admin {", True),
    ("admin/main.cpp", "namespace guard::admin {", False),
    ("platform/mq/plr_mqm_main.cpp", "int main(int argc, char** argv) {", True),
    ("admin/main.cpp", "int main(int argc, char** argv) {", False),
]


class CheckLayers(unittest.TestCase):
    def run_check(self, source, line):
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            for header in HEADERS:
                (root / header).parent.mkdir(parents=True, exist_ok=True)
                (root / header).write_text("#pragma once\n")
            (root / source).parent.mkdir(parents=True, exist_ok=True)
            (root / source).write_text(f"// a unit\n{line}\n")
            return subprocess.run([sys.executable, SCRIPT, str(root), "-I", str(root), "-I", str(root / "include")],
                                  capture_output=True, text=True)

    def test_every_include_form_is_found_and_judged(self):
        for source, line, upward in CASES:
            with self.subTest(source=source, line=line):
                result = self.run_check(source, line)
                self.assertEqual(result.returncode, 1 if upward else 0, result.stdout + result.stderr)
                self.assertEqual(f"{source}:2:" in result.stdout, upward, result.stdout)


if __name__ == "__main__":
    unittest.main()
