"""The main window's settings view in the real program: the name and the download folder.

A (relay_desktop.py: two installations and A's desktop) saves a new name in its settings view and
chooses another download folder in the system's folder chooser, driven with xdotool; the next
file B sends lands in that folder. A screenshot of A's settings view stays in the artifacts.
"""
import json
import os
import unittest

import relay_desktop
from relay_desktop import wait_until

CHOOSER_TITLE = "Save incoming files in"


class SettingsTest(relay_desktop.RelayDesktopTest):
    FOLDER = "settings"

    def click(self, name):
        x, y = self.on_screen(name)
        self.a.on_desktop("xdotool", "mousemove", str(x), str(y), "click", "1")

    def keys(self, *keys):
        self.a.on_desktop("xdotool", "key", "--delay", "40", *keys)

    def type(self, text):
        self.a.on_desktop("xdotool", "type", "--delay", "20", text)

    def stored_profile(self):
        try:
            with open(os.path.join(self.a.data, "friends.json")) as stored:
                return json.load(stored)
        except (OSError, ValueError):
            return {}

    def chooser(self):
        found = self.a.on_desktop("xdotool", "search", "--onlyvisible", "--name",
                                  "^" + CHOOSER_TITLE + "$").stdout.split()
        return found[0] if found else None

    def test_a_new_name_and_download_folder_from_the_settings_view(self):
        wait_until(lambda: self.online(self.a, self.b) and self.online(self.b, self.a), "both to be online", 120)
        self.main_window()

        self.click("Settings")
        self.click("Your name")
        self.keys("ctrl+a")
        self.type("Annie")
        self.keys("Return")
        wait_until(lambda: self.stored_profile().get("name") == "Annie", "the new name to be stored")
        # Saving goes back to the friends list.
        self.on_screen("Send files to Bob")

        chosen = os.path.join(self.a.home, "Chosen")
        os.makedirs(chosen)
        self.click("Settings")
        self.click("Change folder")
        chooser = wait_until(self.chooser, "the folder chooser")
        self.a.on_desktop("xdotool", "windowactivate", "--sync", chooser)
        self.keys("ctrl+l")
        self.type(chosen + "/")
        self.keys("Return")
        wait_until(lambda: self.stored_profile().get("downloads") == chosen, "the new download folder to be stored")
        wait_until(lambda: not self.chooser(), "the folder chooser to close")
        self.a.screenshot()
        os.replace(os.path.join(self.a.artifacts, "screen.png"), os.path.join(self.a.artifacts, "settings.png"))

        payload = os.urandom(64 * 1024 + 3)
        source = os.path.join(self.b.home, "notes.bin")
        with open(source, "wb") as out:
            out.write(payload)
        reply, code = self.b.agent("send", "--peer", self.a.id, source)
        self.assertEqual(code, 0, reply)
        self.a.accept_offer("Bob")
        arrived = os.path.join(chosen, "notes.bin")
        sent = reply["transfer"]["id"]
        wait_until(lambda: self.b.agent("status", sent)[0]["transfer"]["phase"] == "done", "the send to end", 120)
        self.assertTrue(os.path.exists(arrived))
        with open(arrived, "rb") as got:
            self.assertEqual(got.read(), payload)
        self.assertFalse(os.path.exists(os.path.join(self.a.downloads, "notes.bin")))


if __name__ == "__main__":
    unittest.main()
