"""What `cmake --install` puts on a system for the desktop: the entry, and the mascot as the
hicolor icons, rendered from the page folder's drawing. OSTREL_BUILD_DIR names the build."""
import os
import subprocess
import tempfile
import unittest

from PIL import Image

BUILD = os.environ["OSTREL_BUILD_DIR"]
SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.prefix = cls.folder.name
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix, "--component", "desktop"], check=True,
                       capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_the_entry_is_valid_and_names_the_program_and_its_windows(self):
        entry = self.path("share", "applications", "ostrel.desktop")
        check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        lines = dict(line.split("=", 1) for line in open(entry, encoding="utf-8") if "=" in line)
        self.assertEqual(lines["Exec"].strip(), "ostrel")  # found on the PATH, wherever the program went
        self.assertEqual((lines["Icon"].strip(), lines["StartupWMClass"].strip()), ("ostrel", "Ostrel"))

    def test_the_icons_are_the_mascot_at_every_size(self):
        for size in SIZES:
            with self.subTest(size=size):
                with Image.open(self.path("share", "icons", "hicolor", f"{size}x{size}", "apps", "ostrel.png")) as icon:
                    self.assertEqual((icon.format, icon.size, icon.mode), ("PNG", (size, size), "RGBA"))
                    # Drawn, not blank: the corners are clear and the middle is the violet body.
                    self.assertEqual(icon.getpixel((0, 0))[3], 0)
                    red, green, blue, alpha = icon.getpixel((size // 2, size * 5 // 8))
                    self.assertEqual(alpha, 255)
                    self.assertGreater(blue, green)
        with open(self.path("share", "icons", "hicolor", "scalable", "apps", "ostrel.svg"), "rb") as scalable:
            with open(os.path.join(os.path.dirname(__file__), "..", "..", "dist", "vosk.svg"), "rb") as drawing:
                self.assertEqual(scalable.read(), drawing.read())


if __name__ == "__main__":
    unittest.main()
