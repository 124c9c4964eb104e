#!/usr/bin/env python3
"""The docs name every folder of the tree they describe.

    layout_test.py <source folder>

The README's layout (the indented block under "## Layout") must name each top-level folder of
client/, service/, platform/ and testing/ once, at the start of a line, and the table under
"## Source layout" in docs/architecture.md must give each its own row (`client/text/` in the
first column). A folder either names that does not exist fails too, so neither can keep a folder
that has gone. Exit code 0 when both agree with the tree, 1 with the differences otherwise.
"""
import re
import sys
from collections import Counter
from pathlib import Path

ROOTS = ("client", "service", "platform", "testing")


def section(text, heading):
    """The lines of a "## heading" section, up to the next heading of that level."""
    lines = text.splitlines()
    start = lines.index(heading) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("## ")), len(lines))
    return lines[start:end]


def readme_folders(readme):
    # Lines of the indented block: four blanks, then the folder, then its job.
    return [m.group(1) for line in section(readme, "## Layout")
            if (m := re.match(r"^    (\S+/)(?:\s|$)", line))]


def table_folders(architecture):
    return [m.group(1) for line in section(architecture, "## Source layout")
            if (m := re.match(r"^\|\s*`([^`]+/)`\s*\|", line))]


def differences(source, named, where):
    """What `named` (folders as a doc lists them) gets wrong about the tree."""
    found = []
    tree = sorted(f"{root}/{d.name}/" for root in ROOTS for d in (source / root).iterdir()
                  if d.is_dir() and not d.name.startswith("."))
    counts = Counter(named)
    for folder in tree:
        if counts[folder] == 0:
            found.append(f"{where} does not name {folder}")
        elif counts[folder] > 1:
            found.append(f"{where} names {folder} {counts[folder]} times")
    for folder in sorted(counts):
        if not (source / folder).is_dir():
            found.append(f"{where} names {folder}, which is not a folder of the tree")
    return found


def main():
    source = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    found = differences(source, readme_folders((source / "README.md").read_text()),
                        "README.md's layout")
    found += differences(source, table_folders((source / "docs/architecture.md").read_text()),
                         "docs/architecture.md's source layout table")
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
