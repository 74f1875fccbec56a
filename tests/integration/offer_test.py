"""An offer answered in the receiver's own window, end to end.

A and B find each other through their relay (relay_desktop.py), each under its own desktop. A
drops a JPEG on Bob's row in its main window; B's main window presents the offer with the
picture's preview and where it will be saved, and the test presses Accept there as a user would
(xdotool at the button the accessibility bus places). Both rows then end done, B's
shows the saved path (in the screenshot), and its "Open folder" asks the session's file manager (a
python3-dbusmock object on B's bus) to show the file. Screenshots of B's offer and of both final
rows stay in OSTREL_ARTIFACTS/offer. Root only; skipped otherwise.
"""
import os
import pathlib
import re
import subprocess
import unittest

import relay_desktop
from relay_desktop import PYTHON, wait_until

FILE_MANAGER = "org.freedesktop.FileManager1"
FILE_MANAGER_PATH = "/org/freedesktop/FileManager1"

# A 320 x 200 photo of two colours: small, but a real JPEG that gets a preview.
MAKE_JPEG = """
import sys
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
picture = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 320, 200)
picture.fill(0x2f6fbfff)
picture.new_subpixbuf(0, 120, 320, 80).fill(0xe0a030ff)
picture.savev(sys.argv[1], "jpeg", ["quality"], ["90"])
"""


class OfferTest(relay_desktop.RelayDesktopTest):
    FOLDER = "offer"

    def file_manager(self):
        """A file manager on B's session bus that answers ShowItems and records each call."""
        bus = wait_until(self.b.session_bus, "B's session bus")
        mock = subprocess.Popen(["ip", "netns", "exec", self.ns, "env", bus, PYTHON, "-m", "dbusmock", "--session",
                                 FILE_MANAGER, FILE_MANAGER_PATH, FILE_MANAGER],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(mock.wait, 10)
        self.addCleanup(mock.terminate)
        wait_until(lambda: "true" in self.b.on_bus("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                                   "--object-path", "/org/freedesktop/DBus", "--method",
                                                   "org.freedesktop.DBus.NameHasOwner", FILE_MANAGER).stdout,
                   "the file manager's name")
        added = self.mock_call("AddMethod", "", "ShowItems", "ass", "", "")
        self.assertEqual(added.returncode, 0, added.stderr)

    def mock_call(self, method, *args):
        return self.b.on_bus("gdbus", "call", "--session", "--dest", FILE_MANAGER, "--object-path", FILE_MANAGER_PATH,
                             "--method", "org.freedesktop.DBus.Mock." + method, *args)

    def shown_items(self):
        """The URIs of every ShowItems call so far."""
        calls = self.mock_call("GetCalls").stdout
        return re.findall(r"'ShowItems', \[<\[([^\]]*)\]>", calls)

    def texts(self, side):
        return [element["text"] for element in side.elements()]

    def element(self, side, name):
        return next((element for element in side.elements() if element["name"] == name), None)

    def test_an_offer_accepted_in_the_page_is_saved_and_shown_in_its_folder(self):
        wait_until(lambda: self.online(self.a, self.b) and self.online(self.b, self.a), "both to be online", 120)
        self.a.main_window()
        self.b.main_window()
        self.file_manager()

        photo = os.path.join(self.a.home, "harbour.jpg")
        subprocess.run([PYTHON, "-c", MAKE_JPEG, photo], check=True)
        self.a.drag([photo], self.a.on_screen("Send files to Bob"))

        # B presents the offer: who, what, the loaded preview and where it goes.
        wait_until(lambda: "Ann wants to send you a file" in self.texts(self.b), "B's offer", 120)
        preview = wait_until(lambda: (self.element(self.b, "Preview harbour.jpg") or {}).get("enabled"),
                             "the offer's preview to load")
        self.assertTrue(preview)
        self.assertTrue(any("Save to " + self.b.downloads in text for text in self.texts(self.b)), self.texts(self.b))
        self.b.screenshot("offer.png")
        self.assertFalse(os.path.exists(os.path.join(self.b.downloads, "harbour.jpg")))

        self.b.accept_offer("Ann")
        saved = os.path.join(self.b.downloads, "harbour.jpg")
        wait_until(lambda: any(text.startswith("Received from Ann") for text in self.texts(self.b)),
                   "B's row to end", 120)
        wait_until(lambda: any(text.startswith("Sent to Bob") for text in self.texts(self.a)), "A's row to end", 120)
        with open(photo, "rb") as sent, open(saved, "rb") as got:
            self.assertEqual(got.read(), sent.read())
        # The saved path is not exposed as a text of its own: received.png shows it beside the
        # button, which the row has only for a saved transfer.
        self.a.screenshot("sent.png")
        self.b.screenshot("received.png")

        self.b.click(self.b.on_screen("Open folder"))
        uri = pathlib.Path(saved).as_uri()
        self.assertEqual(wait_until(self.shown_items, "ShowItems"), [f"'{uri}'"])


if __name__ == "__main__":
    unittest.main()
