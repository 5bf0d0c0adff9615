#!/usr/bin/env python3
"""Fails when a source folder includes a header of a folder above it.

Usage: check-layers.py [SOURCE_DIR] [-I INCLUDE_DIR]...

Reads every `#include` line of the C and C++ files below SOURCE_DIR (default:
the checkout this script is in), in either form and with any path: a folder
path, a bare file name, a path through "..". Each is found as the compiler
finds it: a quoted name first beside the including file, then, quoted or
angled, in the include folders in their order (the ones the build sets; by
default SOURCE_DIR and SOURCE_DIR/include, as the top CMakeLists.txt sets
them). A name found in none of them is a system header and is let be. The
script names, by file and line, each include that reaches up to a higher
floor of the order below. The README's "Architecture" section says the same
order in words.

A program's state belongs to the program: a file below the programs' floor
that opens or names the namespace of a higher folder (`guard::admin` in
core/) is named as well, and so is a program's `main` below that floor.
"""

import argparse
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
     ["include", "api", "putget", "java", "exits", "keyhost", "reader", "convert", "admin", "samples", "mqtools"]),
    ("tests, benchmarks and fuzz targets", ["tests", "bench", "fuzz"]),
]

PROGRAMS = next(number for number, (_, folders) in enumerate(FLOORS) if "admin" in folders)
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
MAIN = re.compile(r'^\s*int\s+main\s*\(')
NAMESPACE = re.compile(r'\bnamespace\s+(?:guard::)?(\w+)|\bguard::(\w+)')


def floor_of(root, path):
    """The floor number of a file below root, or None when its folder has none."""
    try:
        return floor_of_folder(path.relative_to(root).parts[0])
    except ValueError:
        return None


def floor_of_folder(folder):
    """The floor number of a top-level folder, or None when it has none."""
    return next((number for number, (_, folders) in enumerate(FLOORS) if folder in folders), None)


def floor_of_namespace(line):
    """The highest floor whose folder a line's namespace names, or None."""
    floors = [floor_of_folder(a or b) for a, b in NAMESPACE.findall(line)]
    return max((floor for floor in floors if floor is not None), default=None)


def resolve(including, name, quoted, include_dirs):
    """The file an include names, searched as the compiler does, or None for a system header."""
    search = ([including.parent] if quoted else []) + include_dirs
    for folder in search:
        candidate = folder / name
        if candidate.is_file():
            return candidate.resolve()
    return None


def included_floor(root, path, line, include_dirs):
    """The floor of the header an include line names, or None."""
    match = INCLUDE.match(line)
    if not match:
        return None
    quoted = match.group(1) is not None
    header = resolve(path, match.group(1) if quoted else match.group(2), quoted, include_dirs)
    return floor_of(root, header) if header else None


def upward_includes(root, include_dirs):
    """(file, line number, line, the floor it names, the file's floor) for each line that reaches up."""
    found = []
    sources = (path for _, folders in FLOORS for folder in folders for path in (root / folder).rglob("*"))
    for path in sorted(sources):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        own = floor_of(root, path)
        with path.open(encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                target = included_floor(root, path, line, include_dirs)
                if target is None:
                    target = floor_of_namespace(line.split("//")[0])
                if target is None and MAIN.match(line):
                    target = PROGRAMS
                if target is not None and target > own:
                    found.append((path.relative_to(root), number, line.strip(), target, own))
    return found


def main():
    parser = argparse.ArgumentParser(description="Fails on an include that points up the floors.")
    parser.add_argument("root", nargs="?", default=pathlib.Path(__file__).resolve().parent.parent)
    parser.add_argument("-I", dest="include_dirs", action="append", default=[], metavar="INCLUDE_DIR")
    arguments = parser.parse_args()
    root = pathlib.Path(arguments.root).resolve()
    include_dirs = [pathlib.Path(folder).resolve() for folder in arguments.include_dirs] or [root, root / "include"]
    found = upward_includes(root, include_dirs)
    for relative, number, line, target, own in found:
        print(f"{relative}:{number}: {line}: reaches up from the {FLOORS[own][0]} to the {FLOORS[target][0]}")
    if found:
        print(f"{len(found)} line(s) reach upward")
        return 1
    print("every include points to its own floor or one below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
