"""Files dragged from another program onto a friend in the main window, end to end.

A file manager's drag (tests/support/drag_source.py, driven by xdotool) ends on B's row in A's
main window (relay_desktop.py: the two installations, their desktops and the drag), and the page's
"act" sends it; B accepts it in its own window.
"""
import os
import unittest

import relay_desktop
from relay_desktop import wait_until


class DropTest(relay_desktop.RelayDesktopTest):
    FOLDER = "drop"

    def test_a_file_dropped_on_a_friend_arrives_byte_for_byte(self):
        wait_until(lambda: self.online(self.a, self.b) and self.online(self.b, self.a), "both to be online", 120)
        self.main_window()

        payload = os.urandom(2 * 1024 * 1024 + 5)
        source = os.path.join(self.a.home, "holiday.bin")
        with open(source, "wb") as out:
            out.write(payload)
        # Over the friend's own button, inside the row that takes the drop.
        self.a.drag([source], self.on_screen("Send files to Bob"))
        sent = wait_until(lambda: [t for t in self.transfers() if t["peer"] == self.b.id], "the transfer to Bob")
        self.assertEqual(len(sent), 1)
        self.b.accept_offer("Ann")
        wait_until(lambda: self.a.agent("status", sent[0]["id"])[0]["transfer"]["phase"] == "done", "the send to end",
                   120)
        with open(os.path.join(self.b.downloads, "holiday.bin"), "rb") as got:
            self.assertEqual(got.read(), payload)


if __name__ == "__main__":
    unittest.main()
