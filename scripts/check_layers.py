#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer it may not use.

The platform layers form a fixed order; the feature modules sit on all of them and may use
each other; app and shell sit on top of everything.
"""
import pathlib
import re
import sys

PLATFORM = {
    "base": set(),
    "crypto": {"base"},
    "runtime": {"base"},
    "p2p": {"base", "crypto", "runtime"},
    "desktop": {"base", "runtime"},
}
TOP = {"app", "shell"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def allowed(layer: str, target: str, modules: set[str]) -> bool:
    if target == layer:
        return True
    if layer in PLATFORM:
        return target in PLATFORM[layer]
    if layer in TOP:
        return True
    return target in PLATFORM or (target in modules and target not in TOP)


def main() -> int:
    src = pathlib.Path(sys.argv[1])
    modules = {p.name for p in src.iterdir() if p.is_dir()}
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".hpp", ".cpp", ".h", ".c"}:
            continue
        rel = path.relative_to(src)
        if len(rel.parts) < 2:
            continue  # main.cpp links everything
        layer = rel.parts[0]
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if match and match.group(1) in modules and not allowed(layer, match.group(1), modules):
                faults.append(f"{rel}:{number}: {layer} may not include {match.group(1)}/")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} layering faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
