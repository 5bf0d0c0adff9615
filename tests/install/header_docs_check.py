#!/usr/bin/env python3
"""Every call a public library exports is described in the public headers:
a comment names it ("PLR_Sign:", or one of several named together) and the
declaration follows.

    header_docs_check.py SOURCE-DIR
"""
import glob
import os
import re
import sys

from check_report import report

MAPS = ["api/guard_api.map", "putget/plr_api.map"]


def exported(map_text):
    block = map_text.split("global:", 1)[1].split("local:", 1)[0]
    return re.findall(r"([A-Za-z_]\w*)\s*;", block)


def main():
    source = sys.argv[1]
    headers = "\n".join(open(path).read() for path in sorted(glob.glob(os.path.join(source, "include", "*.h"))))
    comments = "\n".join(re.findall(r"/\*.*?\*/|//[^\n]*", headers, re.S))
    failures = []
    names = []
    for map_path in MAPS:
        names += exported(open(os.path.join(source, map_path)).read())
    for name in names:
        if not re.search(rf"\b{name}\b[\w ,]*:", comments):
            failures.append(f"{name} is exported but no comment in include/ describes it (\"{name}: ...\")")
        if not re.search(rf"\b{name}\s*\(", re.sub(r"/\*.*?\*/|//[^\n]*", "", headers, flags=re.S)):
            failures.append(f"{name} is exported but not declared in include/")
    return report(f"{len(names)} exported calls", failures)


if __name__ == "__main__":
    sys.exit(main())
