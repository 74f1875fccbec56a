"""`ostrel --agent ...` as a script runs it: one line of key-sorted JSON and the exit code.

OSTREL_PROGRAM names the built program. No application runs here; the end-to-end tests drive a
running one.
"""
import json
import os
import subprocess
import tempfile
import unittest

PROGRAM = os.environ.get("OSTREL_PROGRAM", "")
USAGE = ("Ostrel --agent friends | transfers | status ID | send (--to NAME | --peer ID) "
         "[--request-id KEY] [--] FILE...")
HELP = json.dumps({"ok": True, "usage": USAGE, "version": "1.0.0"}, separators=(",", ":"))


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory(prefix="ostrel-agent-")
        self.addCleanup(self.home.cleanup)
        self.data = os.path.join(self.home.name, "data", "app.emberquail.desktop")

    def agent(self, *args, env=None):
        environment = {"PATH": os.environ.get("PATH", "/usr/bin"), "HOME": self.home.name,
                       "XDG_DATA_HOME": os.path.join(self.home.name, "data")}
        environment.update(env or {})
        done = subprocess.run([PROGRAM, "--agent", *args], capture_output=True, env=environment, timeout=30)
        self.assertEqual(done.stderr, b"", "nothing goes to standard error")
        self.assertTrue(done.stdout.endswith(b"\n") and done.stdout.count(b"\n") == 1, done.stdout)
        return done.returncode, done.stdout.decode()[:-1]

    def test_the_argument_table(self):
        error = lambda text: json.dumps({"error": text, "ok": False}, separators=(",", ":"), ensure_ascii=False)
        cases = [
            ((), 0, HELP),
            (("--help",), 0, HELP),
            (("--help", "x"), 1, error(USAGE)),
            (("friends", "x"), 1, error(USAGE)),
            (("status",), 1, error(USAGE)),
            (("SEND", "--to", "Ann", "/f"), 1, error(USAGE)),
            (("send", "--to", "Ann"), 1, error("Choose at least one file or folder.")),
            (("send", "--to", "Ann", "--"), 1, error("Choose at least one file or folder.")),
        ]
        for args, code, printed in cases:
            with self.subTest(args=args):
                self.assertEqual(self.agent(*args), (code, printed))

    def test_help_reads_no_file(self):
        self.assertEqual(self.agent(env={"HOME": "/nonexistent", "XDG_DATA_HOME": ""}), (0, HELP))

    def test_a_bad_friend_id_fails_before_the_session_is_read(self):
        code, printed = self.agent("send", "--peer", "zz", "/tmp/f")
        self.assertEqual(code, 1)
        self.assertTrue(json.loads(printed)["error"].startswith("Invalid friend ID.: "), printed)

    def test_a_stopped_application(self):
        os.makedirs(self.data)
        with open(os.path.join(self.data, "agent.json"), "w") as session:
            session.write(json.dumps({"endpoint": "abcdefghijklmnopqrstuv", "secret": [0] * 32}))
        code, printed = self.agent("friends")
        self.assertEqual(code, 1)
        self.assertEqual(json.loads(printed), {"error": "Open the updated Ostrel tray app first.: Connection refused",
                                               "ok": False})

    def test_an_argument_that_is_not_unicode(self):
        done = subprocess.run([PROGRAM.encode(), b"--agent", b"status", b"\xff"], capture_output=True, timeout=30)
        self.assertEqual((done.returncode, done.stdout), (1, b'{"error":"Invalid Unicode argument.","ok":false}\n'))


if __name__ == "__main__":
    unittest.main()
