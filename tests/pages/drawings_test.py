"""The page folder's drawings: each parses as XML with its size and view box, the logo needs no
font, and the logo's generator still makes the logo."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DIST = os.path.join(TOP, "dist")
FONT = os.path.join(TOP, "node_modules", "@fontsource-variable", "nunito-sans", "files", "nunito-sans-latin-wght-normal.woff2")
LOGO_GENERATOR = os.path.join(TOP, "tools", "pages", "make_logo.py")

DRAWINGS = {  # file: (width, height)
    "vosk.svg": (128, 128),
    "tray.svg": (128, 128),
    "ostrel-logo.svg": (508, 130),
}


def xpath(path, expression):
    """The text of `expression` in the SVG file, through xmllint, which also checks that it parses."""
    run = subprocess.run(["xmllint", "--xpath", expression, path], capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError(f"{path}: {run.stderr.strip()}")
    return run.stdout.strip()


class Drawings(unittest.TestCase):
    def test_each_parses_with_its_size_and_view_box(self):
        for name, (width, height) in DRAWINGS.items():
            with self.subTest(name):
                path = os.path.join(DIST, name)
                svg = "/*[local-name()='svg']"
                self.assertEqual(xpath(path, f"namespace-uri({svg})"), "http://www.w3.org/2000/svg")
                self.assertEqual(
                    (xpath(path, f"string({svg}/@width)"), xpath(path, f"string({svg}/@height)"), xpath(path, f"string({svg}/@viewBox)")),
                    (str(width), str(height), f"0 0 {width} {height}"))

    def test_the_logo_draws_its_name_without_a_font(self):
        path = os.path.join(DIST, "ostrel-logo.svg")
        self.assertEqual(xpath(path, "count(//*[local-name()='text'])"), "0")
        text = open(path, encoding="utf-8").read()
        for colour in ("#FFF9FE", "#96ED61", "#E887EF", "#CAFC56"):  # the name, the dot, the mascot's shine and leaf
            self.assertIn(colour, text)
        self.assertNotRegex(text, re.compile("font-family|href=", re.I))

    def test_the_generator_makes_the_same_logo(self):
        with tempfile.TemporaryDirectory() as folder:
            made = os.path.join(folder, "logo.svg")
            subprocess.run([sys.executable, LOGO_GENERATOR, FONT, os.path.join(DIST, "vosk.svg"), made], check=True)
            with open(made, encoding="utf-8") as a, open(os.path.join(DIST, "ostrel-logo.svg"), encoding="utf-8") as b:
                self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    unittest.main()
