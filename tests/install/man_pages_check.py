#!/usr/bin/env python3
"""Every installed program has a manual page under share/man/man1 that man
renders without a warning, holds the sections a reader looks for, and names
every option and command the program's --help lists.

    man_pages_check.py BUILD-DIR
"""
import os
import re
import subprocess
import sys

from check_report import report
import tempfile

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "ENVIRONMENT", "EXAMPLES"]


def help_words(text):
    """The options, keywords and commands a usage text lists."""
    words = set()
    for match in re.finditer(r"(?<![\w-])(--?)([A-Za-z][A-Za-z0-9-]*|\{[a-z|]+\})", text):
        dashes, name = match.groups()
        if name.startswith("{"):  # -{s|r|e}: one option a letter
            words.update("-" + letter for letter in name.strip("{}").split("|"))
        elif dashes == "-":
            words.add("-" + name[0])  # -fname: the letter, then its value
        else:
            words.add("--" + name)
    words.update(re.findall(r"\[([A-Z]{2,})[]=]", text))  # keyhost's [DEBUG] and [FILE=...]
    for line in text.splitlines():  # commands: the word after the program, or leading a line
        command = re.match(r"^\s*(?:usage:\s*)?(?:plr_\w+\s+)?([a-z]+(?:-[a-z]+)*)\s+(?:QMGR|qmgr)\b", line)
        if command:
            words.add(command.group(1))
    return words


def rendered(page):
    environment = dict(os.environ, LC_ALL="C", MANWIDTH="200", MAN_KEEP_FORMATTING="", MANPAGER="cat", PAGER="cat")
    shown = subprocess.run(["man", "-l", page], capture_output=True, text=True, env=environment)
    warned = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, text=True)
    return shown.returncode, re.sub(r".\x08", "", shown.stdout), shown.stderr + warned.stderr


def main():
    build = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["cmake", "--install", build, "--prefix", "/opt/pelorine"], check=True,
                       env=dict(os.environ, DESTDIR=root), capture_output=True)
        prefix = os.path.join(root, "opt/pelorine")
        programs = sorted(os.listdir(os.path.join(prefix, "bin")))
        for program in programs:
            page = os.path.join(prefix, "share/man/man1", program + ".1")
            if not os.path.exists(page):
                failures.append(f"{program}: no manual page share/man/man1/{program}.1")
                continue
            status, text, warnings = rendered(page)
            if status != 0 or not text.strip() or warnings.strip():
                failures.append(f"{program}: man -l does not render its page cleanly: status {status}\n{warnings}")
                continue
            for section in SECTIONS:
                if not re.search(rf"^{section}$", text, re.M):
                    failures.append(f"{program}: the page has no {section} section")
            usage = subprocess.run([os.path.join(prefix, "bin", program), "--help"], capture_output=True,
                                   text=True, stdin=subprocess.DEVNULL, timeout=30).stdout
            for word in sorted(help_words(usage)):
                # A one-letter option may have its value joined to it (-ffname).
                after = "" if re.fullmatch(r"-[A-Za-z]", word) else r"(?![\w-])"
                if not re.search(rf"(?<![\w-]){re.escape(word)}{after}", text):
                    failures.append(f"{program}: --help lists {word}, which its manual page does not name")
    return report(f"{len(programs)} programs", failures)


if __name__ == "__main__":
    sys.exit(main())
