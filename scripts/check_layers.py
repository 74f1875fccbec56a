#!/usr/bin/env python3
"""Fails when a layer or module reaches above itself.

The table below is the whole order, written down once. Each layer names the layers directly
beneath it; it may use those and everything beneath them, and nothing else. Layers on one
level (crypto and runtime, invite and rate, agent and the modules beside it) do not use each
other. Two things are checked against the order: every `#include "layer/..."` in a source
file under src/, and every `ostrel_<layer>` library a src/<layer>/CMakeLists.txt links. A
folder under src/ that the table does not name is a fault too, so a new module gets its
place here before it gets code.

usage: check_layers.py [SRC_DIR]   (default: the src/ of the tree this script is in)
"""
import pathlib
import re
import sys

PLATFORM = ["base", "crypto", "runtime", "p2p", "desktop"]

# layer: the layers directly beneath it.
BENEATH = {
    # The platform layers.
    "base": [],
    "crypto": ["base"],
    "runtime": ["base"],
    "p2p": ["crypto", "runtime"],
    "desktop": ["base", "runtime"],
    # The feature modules, lowest first; the lowest sits on every platform layer.
    "files": PLATFORM,
    "gallery": ["files"],
    "model": ["gallery"],
    "invite": ["model"],
    "rate": ["model"],
    "net": ["invite", "rate"],
    "sharing": ["net"],
    "social": ["sharing"],
    "sync": ["social"],
    "agent": ["sync"],
    "widgets": ["sync"],
    "notifications": ["sync"],
    "updater": ["sync"],
    # The application on top.
    "app": ["agent", "widgets", "notifications", "updater"],
    "shell": ["app"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/')
LINKED = re.compile(r"\bostrel_([a-z0-9_]+)\b")
# The calls that give a layer's library what it links: ostrel_module(layer DEPS ...) and
# target_link_libraries(ostrel_layer ...).
LINK_CALL = re.compile(r"\b(?:ostrel_module\s*\(\s*([a-z0-9_]+)|target_link_libraries\s*\(\s*ostrel_([a-z0-9_]+))([^)]*)\)")
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".c"}


def usable_from(layer: str, trail: tuple[str, ...] = ()) -> set[str]:
    """Every layer beneath `layer`, directly or not; raises on a loop in the table."""
    if layer in trail:
        raise ValueError("the order has a loop: " + " > ".join(trail[trail.index(layer):] + (layer,)))
    below: set[str] = set()
    for lower in BENEATH[layer]:
        below |= {lower} | usable_from(lower, trail + (layer,))
    return below


def include_faults(src: pathlib.Path, layer: str, usable: set[str]) -> list[str]:
    faults = []
    for path in sorted((src / layer).rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES:
            continue
        rel = path.relative_to(src)
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if match is None:
                continue
            target = match.group(1)
            if target != layer and target in BENEATH and target not in usable:
                faults.append(f"{rel}:{number}: {layer} may not include {target}/")
    return faults


def link_faults(src: pathlib.Path, layer: str, usable: set[str]) -> list[str]:
    cmake = src / layer / "CMakeLists.txt"
    if not cmake.exists():
        return []
    text = re.sub(r"#[^\n]*", "", cmake.read_text())
    faults = []
    for call in LINK_CALL.finditer(text):
        if (call.group(1) or call.group(2)) != layer:
            continue
        for target in LINKED.findall(call.group(3)):
            if target != layer and target in BENEATH and target not in usable:
                faults.append(f"{cmake.relative_to(src)}: {layer} may not link ostrel_{target}")
    return faults


def main() -> int:
    # The folder named, else the src/ of the tree this script belongs to.
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1] / "src"
    faults = []
    for layer in sorted(p.name for p in src.iterdir() if p.is_dir()):
        if layer not in BENEATH:
            faults.append(f"{layer}/: not in the module order (scripts/check_layers.py)")
            continue
        try:
            usable = usable_from(layer)
        except ValueError as loop:
            faults.append(f"{layer}/: {loop}")
            continue
        faults += include_faults(src, layer, usable)
        faults += link_faults(src, layer, usable)
    for fault in faults:
        print(fault)
    print(f"{len(faults)} layering faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
