"""Files dragged from another program onto a friend or a group in the main window, end to end.

A file manager's drag (tests/support/drag_source.py, driven by xdotool) ends on a row in A's main
window (relay_desktop.py: the two installations, their desktops and the drag), and the page's
"act" sends it; B accepts it in its own window. A has a second friend, Cy, who is never online:
the built-in group holds Bob and Cy, and a drop on its title row sends to both.
"""
import os
import unittest

import relay_desktop
from relay_desktop import SEED, run, wait_until


class DropTest(relay_desktop.RelayDesktopTest):
    FOLDER = "drop"

    def seed(self):
        super().seed()
        cy = os.path.join(self.root, "cy")
        os.makedirs(os.path.join(cy, "Incoming"))
        _, self.cy_id = run(SEED, self.a.data, "Ann", self.a.downloads, os.path.join(cy, "data"), "Cy",
                            os.path.join(cy, "Incoming")).stdout.split()

    def dropped(self, name, size, on):
        """A file of `size` random bytes in A's home, dragged onto the element of A's window called `on`."""
        payload = os.urandom(size)
        source = os.path.join(self.a.home, name)
        with open(source, "wb") as out:
            out.write(payload)
        self.a.drag([source], self.on_screen(on))
        return payload

    def phase(self, transfer):
        return self.a.agent("status", transfer["id"])[0]["transfer"]["phase"]

    def test_a_file_dropped_on_a_friend_arrives_byte_for_byte(self):
        wait_until(lambda: self.online(self.a, self.b) and self.online(self.b, self.a), "both to be online", 120)
        self.main_window()

        # Over the friend's own button, inside the row that takes the drop.
        payload = self.dropped("holiday.bin", 2 * 1024 * 1024 + 5, "Send files to Bob")
        sent = wait_until(lambda: [t for t in self.transfers() if t["peer"] == self.b.id], "the transfer to Bob")
        self.assertEqual(len(sent), 1)
        self.b.accept_offer("Ann")
        wait_until(lambda: self.phase(sent[0]) == "done", "the send to end", 120)
        with open(os.path.join(self.b.downloads, "holiday.bin"), "rb") as got:
            self.assertEqual(got.read(), payload)
        self.assertEqual(len(self.transfers()), 1)

    def test_a_file_dropped_on_a_group_goes_to_each_member(self):
        wait_until(lambda: self.online(self.a, self.b) and self.online(self.b, self.a), "both to be online", 120)
        self.main_window()

        # Over the group's own button, inside its title row, which takes the drop for the group.
        payload = self.dropped("minutes.bin", 1024 * 1024 + 3, "More for Friends")
        sent = wait_until(lambda: (lambda rows: rows if len(rows) == 2 else None)(self.transfers()),
                          "a transfer to each member")
        # One send per member, in the members' order: ascending ids, as the friends list has them.
        # The transfers come newest first.
        friends, _ = self.a.agent("friends")
        self.assertEqual([t["peer"] for t in reversed(sent)], [row["id"] for row in friends["friends"]])
        self.assertEqual(sorted(t["peer"] for t in sent), sorted([self.b.id, self.cy_id]))
        # One batch of both: while both wait, A's transfers view shows them as the group's block.
        wait_until(lambda: any(element["name"].startswith("Friends") and "0/2 delivered" in element["name"]
                               for element in self.a.elements()), "the group's batch in A's window")
        self.a.screenshot("group-batch.png")

        self.b.accept_offer("Ann")
        to_bob, to_cy = (next(t for t in sent if t["peer"] == peer) for peer in (self.b.id, self.cy_id))
        wait_until(lambda: self.phase(to_bob) == "done", "the send to Bob to end", 120)
        with open(os.path.join(self.b.downloads, "minutes.bin"), "rb") as got:
            self.assertEqual(got.read(), payload)
        # Cy's copy waits for Cy.
        self.assertIn(self.phase(to_cy), ("queued", "waiting"))
        self.a.screenshot("group-sent.png")


if __name__ == "__main__":
    unittest.main()
