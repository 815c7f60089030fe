#!/usr/bin/env python3
"""Checks the declared area graph against what the sources include.

  check_includes.py <manifest> <libs-dir>

The manifest (written at configure time) has one line per area:
  <area> TAB <folder;folder...> TAB <dep;dep...>
An include "<area>/..." of another area must be a declared direct dependency,
each declared dependency must be included somewhere in the area, and nothing
under <libs-dir> includes anything of src/.
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".ipp"}

def read_manifest(path):
    areas = {}
    for line in Path(path).read_text().splitlines():
        if not line.strip():
            continue
        name, dirs, deps = (line.split("\t") + ["", ""])[:3]
        areas[name] = ([Path(d) for d in dirs.split(";") if d], [d for d in deps.split(";") if d])
    return areas


def includes(folder, recursive=False):
    """(file, included path) for each include in the folder's sources."""
    if not folder.is_dir():
        return
    files = folder.rglob("*") if recursive else folder.iterdir()
    for f in sorted(files):
        if f.is_file() and f.suffix in SOURCE_SUFFIXES:
            for m in INCLUDE.finditer(f.read_text(errors="replace")):
                yield f, m.group(1)


def owner(path, names):
    """The area an include path belongs to: the longest area name that prefixes it."""
    hits = [n for n in names if path.startswith(n + "/")]
    return max(hits, key=len) if hits else None


def check(areas, libs):
    problems = []
    names = set(areas)
    for name, (dirs, deps) in sorted(areas.items()):
        used = set()
        for folder in dirs:
            for f, inc in includes(folder):
                other = owner(inc, names)
                if other is None or other == name:
                    continue
                used.add(other)
                if other not in deps:
                    problems.append(f"{f}: includes \"{inc}\" but area {name} does not declare {other} in DEPS")
        for dep in deps:
            if dep not in used:
                problems.append(f"area {name} declares {dep} in DEPS but includes nothing of it; drop it")
    tops = {n.split("/")[0] for n in names}
    src_dirs = [d.resolve() for dirs, _ in areas.values() for d in dirs]
    for f, inc in includes(Path(libs), recursive=True):
        target = (f.parent / inc).resolve()
        if inc.split("/")[0] in tops or any(target.is_relative_to(d) for d in src_dirs):
            problems.append(f"{f}: includes \"{inc}\"; libs/ depend on nothing in src/")
    return problems


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    problems = check(read_manifest(sys.argv[1]), sys.argv[2])
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
