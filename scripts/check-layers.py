#!/usr/bin/env python3
"""Fails when a source folder includes a header of a folder above it.

Usage: check-layers.py [SOURCE_DIR]

Reads every `#include "folder/..."` line of the C and C++ files below
SOURCE_DIR (default: the checkout this script is in) and names, by file and
line, each one that reaches up to a higher floor of the order below. The
README's "Architecture" section says the same order in words.
"""

import pathlib
import re
import sys

# Bottom to top. A folder may include its own floor and the floors below it.
FLOORS = [
    ("ground", ["core"]),
    ("platform stand-ins", ["platform"]),
    ("message protection", ["protect"]),
    ("user-key store", ["keystore"]),
    ("certificates", ["pki"]),
    ("per-thread data area", ["area"]),
    ("programs and interfaces",
     ["include", "api", "putget", "java", "exits", "keyhost", "reader", "convert", "admin", "samples"]),
    ("tests, benchmarks and fuzz targets", ["tests", "bench", "fuzz"]),
]

SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"')


def floor_of(folder):
    """The floor number of a top-level folder, or None when it has none."""
    for number, (_, folders) in enumerate(FLOORS):
        if folder in folders:
            return number
    return None


def upward_includes(root):
    """(file, line number, included path, its floor, the file's floor) for each upward include."""
    found = []
    sources = (path for _, folders in FLOORS for folder in folders for path in (root / folder).rglob("*"))
    for path in sorted(sources):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(root)
        own = floor_of(relative.parts[0])
        with path.open(encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = floor_of(match.group(1))
                if target is not None and target > own:
                    found.append((relative, number, line.strip(), target, own))
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    found = upward_includes(root.resolve())
    for relative, number, line, target, own in found:
        print(f"{relative}:{number}: {line}: reaches up from the {FLOORS[own][0]} to the {FLOORS[target][0]}")
    if found:
        print(f"{len(found)} include(s) point upward")
        return 1
    print("every include points to its own floor or one below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
