"""Two real installations of Ostrel, each in a network namespace of its own with its own desktop
(a private session bus, Xvfb, openbox and the fake tray watcher), driven from outside through
`ostrel --agent` as a script would. They find each other on the shared link; nothing is faked
between them. Root only (network namespaces); skipped otherwise.

OSTREL_PROGRAM names the built program, OSTREL_SEED_FRIENDS the tool that makes two data folders
whose installations are friends. An offer is accepted in the receiver's main window, as its user
would: the test clicks Accept where the accessibility bus places it. The programs' and the
desktops' logs stay in OSTREL_ARTIFACTS, with a screenshot of each desktop when a test fails.
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

PROGRAM = os.environ.get("OSTREL_PROGRAM", "")
SEED = os.environ.get("OSTREL_SEED_FRIENDS", "")
ARTIFACTS = os.environ.get("OSTREL_ARTIFACTS", tempfile.gettempdir())
HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")
PYTHON = "/usr/bin/python3"
ADDRESSES = ("10.232.7.1", "10.232.7.2")
# The longest one call on a desktop may take (a second start, a walk of the accessibility tree):
# on a machine short of memory and cores, a starved program answers late but answers.
DESKTOP_CALL_SECONDS = 150


def wait_until(predicate, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kwargs)


class Side:
    """One installation: a namespace, a home with its XDG folders, and the running program under
    a desktop of its own, which the test drives with xdotool and reads through the accessibility
    bus."""

    def __init__(self, label, ns, device, address, root, folder="two_installations"):
        self.label, self.ns, self.device, self.address = label, ns, device, address
        self.home = os.path.join(root, label)
        self.data = os.path.join(self.home, ".local", "share", "app.emberquail.desktop")
        self.downloads = os.path.join(self.home, "Incoming")
        self.runtime = os.path.join(root, label + "-run")
        self.artifacts = os.path.join(ARTIFACTS, folder, label)  # a folder for each test module
        os.makedirs(os.path.join(self.home, ".config"))
        os.makedirs(self.downloads)
        os.makedirs(self.runtime, mode=0o700)
        shutil.rmtree(self.artifacts, ignore_errors=True)
        os.makedirs(self.artifacts)
        with open(os.path.join(self.home, ".config", "user-dirs.dirs"), "w") as dirs:
            dirs.write('XDG_DOWNLOAD_DIR="$HOME/Incoming"\n')
        self.process = None
        self.log = None
        self.id = None
        self.window_shown = False

    def env(self):
        return ["env", "-i", "PATH=" + os.environ.get("PATH", "/usr/bin:/bin"), "HOME=" + self.home,
                "XDG_DATA_HOME=" + os.path.join(self.home, ".local", "share"),
                "XDG_CONFIG_HOME=" + os.path.join(self.home, ".config"), "XDG_RUNTIME_DIR=" + self.runtime,
                "UBSAN_OPTIONS=print_stacktrace=1:suppressions=" + os.path.join(SUPPORT, "desktop_ubsan.supp")]

    def start(self):
        # With the accessibility bridge on, which the desktop turns off: the test finds the page's
        # elements on screen through it.
        self.log = open(self.artifacts + ".log", "w")  # beside the desktop's own folder
        command = ["ip", "netns", "exec", self.ns, *self.env(),
                   PYTHON, os.path.join(SUPPORT, "desktop_session.py"), "--artifacts", self.artifacts,
                   "--", "env", "-u", "NO_AT_BRIDGE", PROGRAM]
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.log.close()
        os.killpg(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()

    def agent_command(self, *args):
        return ["ip", "netns", "exec", self.ns, *self.env(), PROGRAM, "--agent", *args]

    def agent(self, *args):
        """The printed reply and the exit code; the line must be the only output."""
        done = subprocess.run(self.agent_command(*args), capture_output=True, text=True, timeout=90)
        if done.stderr:
            raise AssertionError("the client wrote to standard error: " + done.stderr)
        return json.loads(done.stdout), done.returncode

    def display(self):
        try:
            with open(os.path.join(self.artifacts, "display")) as named:
                return named.read().strip()
        except OSError:
            return ""

    def on_desktop(self, *command, **kwargs):
        """Runs `command` on this side's desktop."""
        return subprocess.run(["ip", "netns", "exec", self.ns, "env", "DISPLAY=" + self.display(), *command],
                              capture_output=True, text=True, timeout=DESKTOP_CALL_SECONDS, **kwargs)

    def on_desktop_started(self, *command):
        return subprocess.Popen(["ip", "netns", "exec", self.ns, "env", "DISPLAY=" + self.display(), *command],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def session_bus(self):
        """The private session bus of this side's desktop, from the program's own environment."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
                with open(f"/proc/{pid}/environ") as named:
                    env = named.read().split("\0")
            except OSError:
                continue
            if exe.endswith("ostrel-app") and "HOME=" + self.home in env:
                return next((e for e in env if e.startswith("DBUS_SESSION_BUS_ADDRESS=")), None)
        return None

    def on_bus(self, *command):
        """Runs `command` on this side's desktop and session bus."""
        bus = wait_until(self.session_bus, self.label + "'s session bus")
        return self.on_desktop("env", bus, *command)

    def main_window(self):
        """The main window, shown by a second start as a user's second click would; its geometry."""
        done = subprocess.run(["ip", "netns", "exec", self.ns, *self.env(), "DISPLAY=" + self.display(), PROGRAM],
                              capture_output=True, text=True, timeout=DESKTOP_CALL_SECONDS)
        if done.returncode != 0:
            raise AssertionError("the second start failed: " + done.stderr)

        def shown():
            found = self.on_desktop("xdotool", "search", "--onlyvisible", "--name", "^Ostrel$").stdout.split()
            return found[0] if found else None

        window = wait_until(shown, "the main window")
        self.window_shown = True
        out = self.on_desktop("xdotool", "getwindowgeometry", "--shell", window).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def on_screen(self, name):
        """The centre of the element of this side's pages called `name`, once the page shows it."""
        def found():
            out = self.on_bus(PYTHON, os.path.join(HERE, "accessible_at.py"), name).stdout.split()
            return (int(out[0]), int(out[1])) if len(out) == 2 else None

        return wait_until(found, name + " on screen")

    def elements(self):
        """Every named or texted element of the program's windows, as accessible_at.py --all lists them."""
        done = self.on_bus(PYTHON, os.path.join(HERE, "accessible_at.py"), "--all")
        if done.returncode != 0:
            raise AssertionError("accessible_at.py --all failed: " + done.stderr)
        # The last list read stays beside the logs, for a test that timed out waiting for a text.
        with open(os.path.join(self.artifacts, "elements.json"), "w") as kept:
            kept.write(done.stdout)
        return json.loads(done.stdout) if done.stdout.strip() else []

    def settled(self, name):
        """Where the element called `name` is once two readings in a row agree: while the page
        still moves (a picture arriving), a click would land elsewhere."""
        readings = [None]

        def same():
            readings.append(self.on_screen(name))
            return readings[-1] if readings[-1] == readings[-2] else None

        return wait_until(same, name + " to stay in place")

    def accept_offer(self, sender):
        """Accepts the offer from `sender` in this side's main window, shown first if it is not,
        by clicking its Accept as the user would."""
        if not self.window_shown:
            self.main_window()
        title = sender + " wants to send you "

        def offered():
            return any(element["text"].startswith(title) for element in self.elements())

        wait_until(offered, f"{sender}'s offer in {self.label}'s window", 120)
        self.click(self.settled("Accept"))
        wait_until(lambda: not offered(), f"{sender}'s offer to be answered", 60)

    def click(self, point):
        self.on_desktop("xdotool", "mousemove", str(point[0]), str(point[1]), "click", "1")

    def screenshot(self, name="screen.png"):
        """The whole screen of this side's desktop, as `name` beside its logs."""
        self.on_desktop("import", "-window", "root", os.path.join(self.artifacts, name))

    def drag(self, paths, to):
        """A file manager's drag of `paths` from its window to the screen point `to`."""
        # On this desktop's session bus and without an accessibility bridge: a GTK program with
        # neither starts a bus of its own, whose accessibility bus then takes the program's place
        # on the display and goes with it.
        bus = wait_until(self.session_bus, self.label + "'s session bus")
        source = self.on_desktop_started("env", bus, "NO_AT_BRIDGE=1", PYTHON, os.path.join(SUPPORT, "drag_source.py"),
                                         "20", "20", *("file://" + path for path in paths))
        try:
            if source.stdout.readline().strip() != "ready":
                raise AssertionError("the drag source did not start")
            steps = [("mousemove", 80, 80), ("mousedown",)]
            steps += [("mousemove", 80 + (to[0] - 80) * i // 12, 80 + (to[1] - 80) * i // 12) for i in range(1, 13)]
            steps += [("mousemove", to[0] + 2, to[1] + 2), ("mouseup",)]
            for step in steps:
                args = [str(v) for v in step[1:]] if step[0] == "mousemove" else ["1"]
                self.on_desktop("xdotool", step[0], *args)
            if source.stdout.readline().strip() != "ended":
                raise AssertionError("the drag did not end on a target")
        finally:
            source.stdin.close()
            source.wait(timeout=30)
            source.stdout.close()


def linked_sides(test, tag, labels):
    """Two sides in network namespaces of their own, joined by a veth pair on one /24, with a
    way out for the multicast announcements. `tag` (one letter) keeps the namespace and device
    names apart from other tests'; everything goes away when `test` ends."""
    pid = str(os.getpid())
    root = tempfile.mkdtemp(prefix="ostrel-two-")
    test.addCleanup(shutil.rmtree, root, True)
    sides = [Side(label, f"ostrel-{tag}{end}-{pid}", f"v{tag}{end}{pid}", address, root)
             for label, end, address in zip(labels, "ab", ADDRESSES)]
    for side in sides:
        run("ip", "netns", "add", side.ns)
        test.addCleanup(subprocess.run, ["ip", "netns", "del", side.ns])
    run("ip", "link", "add", sides[0].device, "type", "veth", "peer", "name", sides[1].device)
    for side in sides:
        inside = ("ip", "-n", side.ns)
        run("ip", "link", "set", side.device, "netns", side.ns)
        run(*inside, "link", "set", "lo", "up")
        run(*inside, "addr", "add", side.address + "/24", "dev", side.device)
        run(*inside, "link", "set", side.device, "up")
        # The local announcements are multicast: give them a way out of the namespace.
        run(*inside, "route", "add", "default", "dev", side.device)
    return sides


class TwoInstallationsTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to make network namespaces")
        self.a, self.b = linked_sides(self, "e", ("a", "b"))
        ids = run(SEED, self.a.data, "Ann", self.a.downloads, self.b.data, "Bob", self.b.downloads).stdout.split()
        self.a.id, self.b.id = ids
        for side in (self.a, self.b):
            self.addCleanup(side.stop)
            side.start()
            self.addCleanup(self.screenshot_on_failure, side)

    def screenshot_on_failure(self, side):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is not None and (result.failures or result.errors):
            side.screenshot()

    def online(self, side, other):
        reply, code = side.agent("friends")
        if code != 0:
            return False
        return any(row["id"] == other.id and row["online"] for row in reply["friends"])

    def test_a_file_sent_by_a_script_arrives_once(self):
        wait_until(lambda: self.online(self.a, self.b) and self.online(self.b, self.a), "both to be online", 90)
        reply, code = self.a.agent("friends")
        self.assertEqual((code, [row["name"] for row in reply["friends"]]), (0, ["Bob"]))

        payload = os.urandom(3 * 1024 * 1024 + 17)
        source = os.path.join(self.a.home, "report.bin")
        with open(source, "wb") as out:
            out.write(payload)
        reply, code = self.a.agent("send", "--peer", self.b.id, source)
        self.assertEqual(code, 0, reply)
        row = reply["transfer"]
        self.assertIn(row["phase"], ("queued", "waiting", "sending"))
        self.assertIsNone(row["requestId"])

        arrived = os.path.join(self.b.downloads, "report.bin")
        self.b.accept_offer("Ann")
        wait_until(lambda: self.a.agent("status", row["id"])[0]["transfer"]["phase"] == "done", "the send to end", 90)
        with open(arrived, "rb") as got:
            self.assertEqual(got.read(), payload)
        transfers, code = self.a.agent("transfers")
        self.assertEqual((code, [t["phase"] for t in transfers["transfers"]]), (0, ["done"]))

        # A script killed mid-exchange sends again with the same request id: one transfer.
        again = os.path.join(self.a.home, "again.bin")
        with open(again, "wb") as out:
            out.write(b"again")
        killed = subprocess.Popen(self.a.agent_command("send", "--peer", self.b.id, "--request-id", "k1", again),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        killed.send_signal(signal.SIGKILL)
        killed.wait()
        first, code = self.a.agent("send", "--peer", self.b.id, "--request-id", "k1", again)
        self.assertEqual(code, 0, first)
        second, _ = self.a.agent("send", "--peer", self.b.id, "--request-id", "k1", again)
        self.assertEqual(second["transfer"]["id"], first["transfer"]["id"])
        transfers, _ = self.a.agent("transfers")
        self.assertEqual([t["requestId"] for t in transfers["transfers"]].count("k1"), 1)
        self.b.accept_offer("Ann")
        wait_until(lambda: os.path.exists(os.path.join(self.b.downloads, "again.bin")), "the second file", 90)


if __name__ == "__main__":
    unittest.main()
