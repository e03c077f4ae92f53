#!/usr/bin/python3
"""Holds the docs' build recipes to the files they show.

A fenced block right after a line `<!-- recipe: <path> -->` in docs/*.md must appear in that
file: its lines, stripped, in the same order (other lines may stand between them). The files
named are built by the project, so a recipe that passes this check builds as written.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
marker = re.compile(r"^<!-- recipe: (\S+) -->\s*$")
failures = []
count = 0
for doc in sorted((root / "docs").glob("*.md")):
    lines = doc.read_text(encoding="utf-8").splitlines()
    for i, line in enumerate(lines):
        m = marker.match(line)
        if not m:
            continue
        count += 1
        where = f"{doc.relative_to(root)}:{i + 1}"
        if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
            failures.append(f"{where}: no fenced block after the recipe marker")
            continue
        block = []
        for body in lines[i + 2:]:
            if body.startswith("```"):
                break
            block.append(body.strip())
        target = root / m.group(1)
        if not target.is_file():
            failures.append(f"{where}: {m.group(1)} does not exist")
            continue
        have = [l.strip() for l in target.read_text(encoding="utf-8").splitlines()]
        at = 0
        for want in filter(None, block):
            while at < len(have) and have[at] != want:
                at += 1
            if at == len(have):
                failures.append(f"{where}: {m.group(1)} has no line {want!r} in this order")
                break
            at += 1
if failures:
    print("\n".join(failures))
    sys.exit(1)
if count == 0:
    print("docs_recipes: no recipe markers found")
    sys.exit(1)
print(f"docs_recipes: {count} recipes match their files")
