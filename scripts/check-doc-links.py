#!/usr/bin/env python3
"""Checks that every relative link and anchor in the project's Markdown resolves.

    scripts/check-doc-links.py [sourceDirectory]

Reads README.md, every Markdown file under docs/ and the folder notes (README.md files beside the
code), and checks each inline link or image [text](target) that is not a URL: the file it names
must exist, and an anchor (#name, alone or after a file) must be the slug of a heading of that
file, made as MkDocs makes it (Python-Markdown's toc: the heading's text without its markup,
lowercased, punctuation dropped, blanks joined by hyphens). Links inside code are not links.
Prints one line per broken link and ends with status 1 when there is any.
"""

import pathlib
import re
import sys
import unicodedata

FENCE = re.compile(r"^ *(```|~~~).*?^ *\1 *$", re.S | re.M)
INLINE_CODE = re.compile(r"`+[^`\n]*`+")
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(([^()\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$", re.M)


def slug(heading: str) -> str:
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text stays
    text = text.replace("`", "").replace("*", "")
    text = unicodedata.normalize("NFKD", text).encode("ascii", "ignore").decode("ascii")
    text = re.sub(r"[^\w\s-]", "", text).strip().lower()
    return re.sub(r"[-\s]+", "-", text)


def without_code(text: str) -> str:
    return INLINE_CODE.sub("", FENCE.sub("", text))


def anchors(path: pathlib.Path, cache: dict) -> set:
    if path not in cache:
        found, seen = set(), {}
        for heading in HEADING.findall(FENCE.sub("", path.read_text(encoding="utf-8"))):
            s = slug(heading)
            # Repeated headings get _1, _2, ... as MkDocs numbers them.
            n = seen.get(s, 0)
            found.add(s if n == 0 else f"{s}_{n}")
            seen[s] = n + 1
        cache[path] = found
    return cache[path]


def markdown_files(root: pathlib.Path) -> list:
    files = [root / "README.md"]
    files += sorted((root / "docs").rglob("*.md"))
    for folder in ("src", "vxs", "xml", "python", "apps", "tests", "bench", "scripts"):
        files += sorted((root / folder).rglob("README.md"))
    return [f for f in files if f.is_file()]


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent).resolve()
    cache: dict = {}
    broken = []
    files = markdown_files(root)
    for md in files:
        for target in LINK.findall(without_code(md.read_text(encoding="utf-8"))):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, https:, mailto:
                continue
            name, _, anchor = target.partition("#")
            linked = (md.parent / name).resolve() if name else md
            where = f"{md.relative_to(root)}: {target}"
            if not linked.exists():
                broken.append(f"{where}: no file {name}")
            elif anchor and (linked.suffix != ".md" or anchor not in anchors(linked, cache)):
                broken.append(f"{where}: no heading #{anchor} in {linked.relative_to(root)}")
    for line in broken:
        print(line)
    print(f"{len(files)} Markdown files checked, {len(broken)} broken links")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
