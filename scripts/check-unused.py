#!/usr/bin/env python3
"""Fails when a function of the product is called from nowhere.

Usage: check-unused.py BUILD_DIR [SOURCE_DIR]

Takes every function that the product's object files of BUILD_DIR (those
its compile_commands.json names) define
(not those of tests/, bench/ and fuzz/) and that no object file of the build,
the tests' included, refers to. Such a function may still be called inside
its own file, passed as a callback or reached from outside: it is named only
when the sources (SOURCE_DIR, default the checkout this script is in) show
its name nowhere but where it is declared or defined, and neither an export
map nor a public header in include/ names it. Functions of a toolkit's
headers, which the sources never name, are let be.
"""

import json
import pathlib
import re
import subprocess
import sys

OWN_FOLDERS = ("tests", "bench", "fuzz")
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp", ".java"}
NOT_A_TYPE = r"(?!(?:return|else|case|new|delete|throw|co_return)\b)"


def symbols(objects, option):
    """The symbols `nm option` lists for the objects, as (type, name)."""
    found = set()
    for start in range(0, len(objects), 200):
        listing = subprocess.run(["nm", option, *map(str, objects[start:start + 200])],
                                 capture_output=True, text=True, check=True).stdout
        for line in listing.splitlines():
            parts = line.split()
            if len(parts) >= 2 and not line.endswith(":"):
                found.add((parts[-2], parts[-1]))
    return found


def demangled(mangled):
    """The symbols' names as C++ writes them, in the same order."""
    return subprocess.run(["c++filt"], input="\n".join(mangled), capture_output=True, text=True,
                          check=True).stdout.splitlines()


def plain_name(text):
    """The unqualified name of a demangled function symbol, or None for what is no plain function."""
    if any(mark in text for mark in ("operator", "~", "typeinfo", "vtable", "guard variable", "std::", "<")):
        return None
    name = text.split("(")[0].split("::")[-1]
    owner = text.split("(")[0].split("::")[-2] if "::" in text.split("(")[0] else None
    return None if name == owner or not re.fullmatch(r"\w+", name) else name


def built_objects(build):
    """The object files the build makes now (compile_commands.json), not those of sources since gone."""
    commands = json.loads((build / "compile_commands.json").read_text())
    outputs = (re.search(r"\s-o\s+(\S+)", entry["command"]) for entry in commands)
    return sorted({(build / found.group(1)).resolve() for found in outputs if found})


def unused(build, source):
    objects = [path for path in built_objects(build) if path.is_file()]
    own = [o for o in objects if o.relative_to(build).parts[0] not in OWN_FOLDERS]
    defined = {name for kind, name in symbols(own, "--defined-only") if kind in "TW"}
    referenced = {name for _, name in symbols(objects, "-u")}
    texts = [path.read_text(errors="replace") for path in source.rglob("*")
             if path.suffix in SOURCE_SUFFIXES and path.is_file()
             and not path.relative_to(source).parts[0].startswith(("build", "."))]
    named_outside = "\n".join(path.read_text() for path in source.rglob("*.map")) + "\n".join(
        path.read_text() for path in (source / "include").glob("*.h"))
    names = {plain_name(text) for text in demangled(sorted(defined - referenced))}
    names = {name for name in names - {None, "main"}
             if not name.startswith("Java_") and not re.search(rf"\b{name}\b", named_outside)}
    lines = {name: [] for name in names}
    for text in texts:
        for line in text.splitlines():
            for word in set(re.findall(r"\w+", line)) & names:
                lines[word].append(line)
    found = []
    for name in sorted(names):
        declaring = re.compile(rf"^\s*(?:extern\s+\"C\"\s+)?(?:(?:static|inline|constexpr|virtual)\s+)*"
                               rf"{NOT_A_TYPE}(?:[\w:<>,]+[\s*&]+)+(?:\w+::)*{name}\s*\(")
        # A name the sources never write is a toolkit's, instantiated from its headers.
        if lines[name] and all(declaring.match(line) for line in lines[name]):
            found.append(name)
    return found


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    source = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else pathlib.Path(__file__).resolve().parent.parent).resolve()
    found = unused(build, source)
    for name in found:
        print(f"{name}: defined, and called from nowhere")
    if found:
        print(f"{len(found)} function(s) nothing calls")
        return 1
    print("every function of the product is called")
    return 0


if __name__ == "__main__":
    sys.exit(main())
