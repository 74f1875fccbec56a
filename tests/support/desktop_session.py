#!/usr/bin/python3
"""Runs a command inside a desktop of its own: a private session bus, an X server and a window
manager, with the fake tray watcher on the bus.

usage: desktop_session.py [--no-watcher] [--artifacts DIR] -- command [args...]

The command sees DISPLAY, DBUS_SESSION_BUS_ADDRESS, OSTREL_DESKTOP_ARTIFACTS (the folder for its
screenshots) and PYTHONPATH with tests/support. The logs of the X server, the window manager and
the watcher stay in the artifacts folder; when the command fails, a screenshot of the whole screen
is kept there too (failure.png). The exit code is the command's.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

SUPPORT = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


def start_x(artifacts, attempts=3):
    """Xvfb on the first free display, which it reports through -displayfd. Servers starting side
    by side (the tests of several installations run at once) can race for one display number and
    its compiled keymap, and the loser exits at once; it gets another try."""
    for attempt in range(1, attempts + 1):
        read_end, write_end = os.pipe()
        log = open(os.path.join(artifacts, "xvfb.log"), "a")
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_end,), stdout=log, stderr=subprocess.STDOUT)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            display = pipe.readline().strip()
        if display:
            return server, ":" + display
        server.wait()
        print(f"desktop_session: Xvfb did not start (attempt {attempt} of {attempts})", file=log, flush=True)
    raise RuntimeError("Xvfb did not start; see xvfb.log")


def wait_for(predicate, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.05)


def window_manager_running():
    probe = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True)
    return probe.returncode == 0 and "window id" in probe.stdout


def start_window_manager(artifacts):
    log = open(os.path.join(artifacts, "openbox.log"), "w")
    manager = subprocess.Popen(["openbox", "--sm-disable"], stdout=log, stderr=subprocess.STDOUT)
    wait_for(window_manager_running, "the window manager")
    return manager


def start_watcher(artifacts):
    log = open(os.path.join(artifacts, "watcher.log"), "w")
    watcher = subprocess.Popen(
        [PYTHON, os.path.join(SUPPORT, "fake_watcher.py"), "--log",
         os.path.join(artifacts, "registrations.jsonl")],
        stdout=subprocess.PIPE, stderr=log, text=True)
    if watcher.stdout.readline().strip() != "ready":
        raise RuntimeError("the fake watcher did not start; see watcher.log")
    return watcher


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def inner(args):
    artifacts = args.artifacts
    helpers = []
    try:
        server, display = start_x(artifacts)
        helpers.append(server)
        os.environ["DISPLAY"] = display
        # For a test that drives the desktop from outside and screenshots it when it fails.
        with open(os.path.join(artifacts, "display"), "w") as named:
            named.write(display + "\n")
        helpers.append(start_window_manager(artifacts))
        if not args.no_watcher:
            helpers.append(start_watcher(artifacts))
        # No accessibility bus: nothing in the tests reads it, and it would start a service.
        env = dict(os.environ, OSTREL_DESKTOP_ARTIFACTS=artifacts, NO_AT_BRIDGE="1")
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [SUPPORT, env.get("PYTHONPATH")]))
        code = subprocess.run(args.command, env=env).returncode
        if code != 0:
            subprocess.run(["import", "-window", "root", os.path.join(artifacts, "failure.png")])
            print(f"desktop_session: the command failed ({code}); logs and failure.png in {artifacts}",
                  file=sys.stderr)
        return code
    finally:
        for helper in reversed(helpers):
            stop(helper)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-watcher", action="store_true", help="start no tray watcher")
    parser.add_argument("--artifacts", default="desktop-artifacts", help="folder for logs and screenshots")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    args.artifacts = os.path.abspath(args.artifacts)
    if args.inner:
        return inner(args)
    shutil.rmtree(args.artifacts, ignore_errors=True)
    os.makedirs(args.artifacts)
    # A bus of our own, which ends with the command: nothing reaches the user's session.
    own = [PYTHON, os.path.abspath(__file__), "--inner", "--artifacts", args.artifacts]
    if args.no_watcher:
        own.append("--no-watcher")
    return subprocess.run(["dbus-run-session", "--"] + own + ["--"] + args.command).returncode


if __name__ == "__main__":
    sys.exit(main())
