"""Two fresh installations become friends through their main windows, as two people would: each
names itself on the welcome page, Ann presses "Copy link" or "Copy emoji code" (the real clipboard
of her desktop), the text is carried to Bob's clipboard, Bob presses "Enter invite", "Paste
invite" and "Send friend request", Ann sees the request and presses "Accept", and both see each
other online.

The link goes between two network namespaces (two_installations_test.py), the emoji code through
the record relay in one namespace (relay_desktop.py); every installation has a desktop of its
own, and the windows are driven from outside with the mouse and the keyboard of their X servers.
Where to click comes from tests/pages/locate.mjs, which lays the same page out in Chromium at the
window's size for the state the window should show. Root only; skipped otherwise. Screenshots of
both windows stay in OSTREL_ARTIFACTS.
"""
import json
import os
import subprocess
import time
import unittest

import relay_desktop
import two_installations_test
from two_installations_test import PROGRAM, Side, linked_sides, wait_until

PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pages")
NODE = os.environ.get("OSTREL_NODE", "node")
WINDOW_TITLE = "^Ostrel$"
WINDOW_SIZE = (392, 568)  # the main window's configured size
HEADER_BAR = (0x23, 0x13, 0x37)
PRIMARY = (0x77, 0x3A, 0xC4)  # a primary button
ONLINE_DOT = (0x11, 0xB8, 0x83)
GREET_INTERVAL = 9  # seconds between two hellos to every friend
FRIENDS_GROUP = {"id": "g-friends", "name": "Friends", "collapsed": False}


def page_state(name, contacts=(), view=None):
    """What the window's page holds: the snapshot and social state as the program answers them."""
    friends = [c["id"] for c in contacts if c["status"] == "friend"]
    state = {
        "snapshot": {"name": name, "downloads": "/", "previous": None, "contacts": list(contacts), "jobs": [],
                     "offline": False},
        "social": {"groups": [dict(FRIENDS_GROUP, members=friends)], "muted": False, "unread": {}, "reactions": {},
                   "batches": []},
    }
    if view:
        state["view"] = view
    return state


def locate(state, *selectors):
    """The centres of `selectors` on the page in `state`, at the window's size."""
    done = subprocess.run([NODE, os.path.join(PAGES, "locate.mjs"), str(WINDOW_SIZE[0]), str(WINDOW_SIZE[1]),
                           json.dumps(state), *selectors], check=True, capture_output=True, text=True, timeout=120)
    centres = json.loads(done.stdout)
    if None in centres:
        raise AssertionError(f"nothing on the page matches {selectors} in {state}")
    return centres


class Desktop:
    """The X server of one side, reached from inside its namespace."""

    def __init__(self, side: Side):
        self.side = side
        named = os.path.join(side.artifacts, "display")
        wait_until(lambda: os.path.exists(named), "the desktop of " + side.label, 30)
        with open(named) as text:
            self.display = text.read().strip()
        self.window = None

    def command(self, *args):
        return ["ip", "netns", "exec", self.side.ns, *self.side.env(), "DISPLAY=" + self.display, *args]

    def run(self, *args, **kwargs):
        return subprocess.run(self.command(*args), check=True, capture_output=True, timeout=60, **kwargs)

    def show_main_window(self):
        """A second start hands over to the running program, which shows its main window."""
        wait_until(lambda: self.side.agent("friends")[1] == 0, "the program of " + self.side.label, 60)
        subprocess.run(self.command(PROGRAM), check=True, capture_output=True, timeout=60)
        found = self.run("xdotool", "search", "--sync", "--onlyvisible", "--name", WINDOW_TITLE, text=True)
        self.window = found.stdout.split()[0]
        self.run("xdotool", "windowactivate", "--sync", self.window)
        wait_until(lambda: self.pixel(200, 6, HEADER_BAR), "the page in the window of " + self.side.label, 60)

    def geometry(self):
        out = self.run("xdotool", "getwindowgeometry", "--shell", self.window, text=True).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"])

    def pixel(self, x, y, colour):
        """True when the window shows `colour`, give or take a little, at (x, y) or a pixel or two
        from it: the two browser engines may round a box's edge to different pixels."""
        rgb = self.crop(x - 2, y - 2, 5, 5)
        return any(all(abs(rgb[at + i] - colour[i]) < 10 for i in range(3)) for at in range(0, len(rgb) - 2, 3))

    def crop(self, x, y, width, height):
        left, top = self.geometry()
        return self.run("import", "-window", "root", "-crop", f"{width}x{height}+{left + x}+{top + y}", "-depth", "8",
                        "rgb:-").stdout

    def click(self, x, y):
        self.run("xdotool", "mousemove", "--window", self.window, str(x), str(y), "click", "1")

    def type(self, text):
        self.run("xdotool", "type", "--delay", "20", text)

    def key(self, name):
        self.run("xdotool", "key", name)

    def clipboard(self):
        done = subprocess.run(self.command("xclip", "-o", "-selection", "clipboard"), capture_output=True, text=True,
                              timeout=30)
        return done.stdout if done.returncode == 0 else ""

    def set_clipboard(self, text):
        # xclip stays behind as the selection's owner until the X server ends.
        subprocess.run(self.command("xclip", "-i", "-selection", "clipboard"), input=text.encode(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)

    def screenshot(self, name):
        self.run("import", "-window", self.window, os.path.join(self.side.artifacts, name))


def profile(side):
    try:
        with open(os.path.join(side.data, "friends.json")) as stored:
            return json.load(stored)
    except (OSError, ValueError):
        return {}


class BefriendThroughWindows:
    """The steps of two people who become friends through their main windows; `self.a` and
    `self.b` are the running installations."""

    def start_desktops(self):
        self.desktops = {side.label: Desktop(side) for side in (self.a, self.b)}

    def welcome(self, side, name):
        desktop = self.desktops[side.label]
        desktop.show_main_window()
        [field] = locate(page_state(""), "#name")
        desktop.click(*field)
        desktop.type(name)
        desktop.key("Return")
        wait_until(lambda: profile(side).get("name") == name, side.label + "'s name to be saved", 30)
        return desktop

    def is_online(self, side, other_id):
        reply, code = side.agent("friends")
        return code == 0 and any(row["id"] == other_id and row["online"] for row in reply["friends"])

    def befriend(self, copy_button, is_invite):
        """Ann copies an invite with `copy_button`; once her clipboard holds text that passes
        `is_invite`, it goes to Bob's clipboard and on through his add view."""
        ann = self.welcome(self.a, "Ann")
        bob = self.welcome(self.b, "Bob")

        [copy] = locate(page_state("Ann"), copy_button)
        ann.click(*copy)
        invite = wait_until(lambda: (lambda text: text if is_invite(text) else None)(ann.clipboard()),
                            "the invite on Ann's clipboard", 30)
        bob.set_clipboard(invite)

        [enter] = locate(page_state("Bob"), "[data-a=add]")
        bob.click(*enter)
        field, paste, send = locate(page_state("Bob", view="add"), "#invite", "[data-a=paste]", "#join [type=submit]")
        before = bob.crop(field[0] - 100, field[1] - 8, 160, 16)
        bob.click(*paste)
        wait_until(lambda: bob.crop(field[0] - 100, field[1] - 8, 160, 16) != before, "the pasted invite", 30)
        bob.screenshot("add-pasted.png")
        bob.click(*send)

        def request():
            contacts = profile(self.a).get("contacts", {})
            return next((cid for cid, c in contacts.items() if c.get("status") == "incoming"), None)

        bob_id = wait_until(request, "Bob's request to reach Ann", 60)
        asking = page_state("Ann", [{"id": bob_id, "name": "Bob", "status": "incoming", "online": False}])
        [accept] = locate(asking, "[data-a=approve]")
        # Above the label, inside the 33 px high button: its own colour, not the text's.
        wait_until(lambda: ann.pixel(accept[0], accept[1] - 12, PRIMARY), "the request on Ann's list", 30)
        ann.screenshot("request.png")
        ann.click(*accept)
        accepted = time.monotonic()

        ann_id = wait_until(lambda: next(iter(profile(self.b).get("contacts", {})), None), "Ann on Bob's list", 30)
        wait_until(lambda: self.is_online(self.a, bob_id) and self.is_online(self.b, ann_id), "both to be online",
                   2 * GREET_INTERVAL + 10)
        self.assertLess(time.monotonic() - accepted, 2 * GREET_INTERVAL + 10)
        for desktop, me, peer, peer_id in ((ann, "Ann", "Bob", bob_id), (bob, "Bob", "Ann", ann_id)):
            shown = page_state(me, [{"id": peer_id, "name": peer, "status": "friend", "online": True}])
            [dot] = locate(shown, ".buddy .presence.online")
            wait_until(lambda: desktop.pixel(*dot, ONLINE_DOT), f"{peer} online in {me}'s window", 30)
            desktop.screenshot("friends.png")


class InviteLinkTest(BefriendThroughWindows, unittest.TestCase):
    """The link, between two namespaces that find each other on their shared link."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to make network namespaces")
        self.a, self.b = linked_sides(self, "i", ("invite-a", "invite-b"))
        for side in (self.a, self.b):
            self.addCleanup(side.stop)
            side.start()
            self.addCleanup(two_installations_test.TwoInstallationsTest.screenshot_on_failure, self, side)
        self.start_desktops()

    def test_a_link_copied_on_one_desktop_and_pasted_on_the_other_makes_friends(self):
        self.befriend("[data-a=link]", lambda text: "://" in text)


class InviteEmojiCodeTest(BefriendThroughWindows, relay_desktop.RelayDesktopTest):
    """The emoji code, through the record relay: the installations share a namespace with nothing
    but loopback, so the code's record and both addresses reach the other only by the relay."""

    FOLDER = "invite-emoji"
    SEEDED = False

    def setUp(self):
        super().setUp()
        self.start_desktops()

    def test_an_emoji_code_copied_on_one_desktop_and_pasted_on_the_other_makes_friends(self):
        self.befriend("[data-a=emoji]", lambda text: len(text.split()) == 4 and "://" not in text)

if __name__ == "__main__":
    unittest.main()
