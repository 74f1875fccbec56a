#!/usr/bin/python3
"""Writes the logo of the header bars: the mascot, then the name as outlines, then a green dot.

usage: make_logo.py FONT.woff2 MASCOT.svg OUTPUT.svg

FONT is the page font (a variable-weight file); the name is taken from it at weight 850 and
written as paths, so the logo looks the same wherever it is shown, with or without the font.
MASCOT is the page folder's vosk.svg, whose drawing is placed on the left at 1:1.
"""
import re
import sys

from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTFont
from fontTools.varLib.instancer import instantiateVariableFont

WIDTH, HEIGHT = 508, 130
NAME = "Ostrel"
WEIGHT = 850
INK = "#FFF9FE"  # near-white, for the dark header bar
DOT = "#96ED61"
LEFT = 138  # where the name starts, just right of the mascot
BASELINE = 100
CAP_HEIGHT = 72  # the height of the "O" in the logo's units
TRACKING = -2  # letters a little closer than the font sets them, as a word mark


def outline(font):
    """The name's outline as SVG path data in the logo's units, and where its pen ended."""
    glyphs = font.getGlyphSet()
    cmap = font.getBestCmap()
    scale = CAP_HEIGHT / font["OS/2"].sCapHeight
    pen = SVGPathPen(glyphs, ntos=lambda v: ("%.2f" % v).rstrip("0").rstrip("."))
    x = 0.0
    for letter in NAME:
        name = cmap[ord(letter)]
        # Font units grow upwards; the picture's grow downwards.
        placed = TransformPen(pen, (scale, 0, 0, -scale, LEFT + x, BASELINE))
        glyphs[name].draw(placed)
        x += glyphs[name].width * scale + TRACKING
    return pen.getCommands(), LEFT + x - TRACKING


def mascot(path):
    """The inner drawing of the mascot file, without its outer element and comments."""
    text = open(path, encoding="utf-8").read()
    inner = text[text.index(">", text.index("<svg")) + 1 : text.rindex("</svg>")]
    inner = re.sub(r"<!--.*?-->", "", inner, flags=re.S)
    return "\n".join("  " + line.strip() for line in inner.splitlines() if line.strip())


def main(font_path, mascot_path, output):
    font = TTFont(font_path)
    font = instantiateVariableFont(font, {"wght": WEIGHT})
    path, end = outline(font)
    dot_x = end + 13
    if dot_x + 12 > WIDTH:
        raise SystemExit("the name does not fit the logo")
    svg = (
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" viewBox="0 0 {WIDTH} {HEIGHT}">\n'
        "  <!-- Written by tools/pages/make_logo.py; the name is drawn as outlines, so it needs no font. -->\n"
        f"{mascot(mascot_path)}\n"
        f'  <path fill="{INK}" d="{path}"/>\n'
        f'  <circle cx="{dot_x:.1f}" cy="{BASELINE - 9}" r="9.5" fill="{DOT}"/>\n'
        "</svg>\n"
    )
    with open(output, "w", encoding="utf-8") as out:
        out.write(svg)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
