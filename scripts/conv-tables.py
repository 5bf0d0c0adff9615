#!/usr/bin/env python3
"""Writes the code-page conversion tables shipped in data/conv.

Each table is 256 bytes, byte i being the target code page's code for source
code i, named by the source and target CCSIDs as eight hexadecimal digits and
".tbl". The mappings are Python's standard codecs; CCSID 819 is ISO 8859-1.
"""
import os
import sys

CODECS = {819: "latin-1", 500: "cp500", 37: "cp037"}
PAIRS = [(500, 819), (819, 500), (37, 819), (819, 37)]


def table(source, target):
    text = bytes(range(256)).decode(CODECS[source])
    return text.encode(CODECS[target])


def main(directory):
    os.makedirs(directory, exist_ok=True)
    for source, target in PAIRS:
        data = table(source, target)
        assert len(data) == 256
        with open(os.path.join(directory, f"{source:04X}{target:04X}.tbl"), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "data", "conv"))
