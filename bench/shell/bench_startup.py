#!/usr/bin/python3
"""Start-up time: from exec to the main window on screen with its page drawn, for Ostrel and for
a minimal GTK + WebKitGTK program showing one page from a custom scheme, measured alternately in
one run inside a desktop of its own (Xvfb, openbox, a private bus, the fake tray watcher).

Both windows are the same size in the same place and show the same heading colour; a window
counts as shown once that colour is on the screen where it opens. The figure is the ratio of
the medians (goal: at most 1.3).
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PROGRAM = "@OSTREL_PROGRAM@"
REFERENCE = "@REFERENCE_PROGRAM@"
DESKTOP_SESSION = "@DESKTOP_SESSION@"
ROUNDS = int(os.environ.get("OSTREL_BENCH_ROUNDS", "9"))
HEADING = bytes([0x81, 0x44, 0xC2])
# The main window, 392 x 568, centred on the test desktop's 1280 x 800 screen.
AREA = (444, 116, 392, 568)


def heading_on_screen():
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    shot = Gdk.pixbuf_get_from_window(root, *AREA)
    return shot is not None and shot.get_pixels().find(HEADING) >= 0


def wait(predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out")
        time.sleep(0.002)


def measure(argv, env, while_shown=None):
    began = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait(heading_on_screen)
    elapsed = time.monotonic() - began
    if while_shown:
        while_shown()
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=30)
    wait(lambda: not heading_on_screen())
    return elapsed


def inner():
    import gi
    gi.require_version("Gdk", "3.0")
    home = tempfile.mkdtemp(prefix="ostrel-bench-")
    try:
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime)
        env.pop("XDG_DATA_HOME", None)
        env.pop("XDG_CONFIG_HOME", None)
        # One start of each first: the identity is made, the caches of the system are warm.
        measure([PROGRAM], env)
        measure([REFERENCE], env)
        program, reference = [], []
        for _ in range(ROUNDS):
            program.append(measure([PROGRAM], env))
            reference.append(measure([REFERENCE], env))
        p, r = statistics.median(program), statistics.median(reference)
        print(f"bench_startup: exec to the window with its page, median of {ROUNDS}: "
              f"Ostrel {p * 1000:.0f} ms, reference {r * 1000:.0f} ms, ratio {p / r:.2f} (goal at most 1.30)")

        # A second start while the first runs: it hands over and ends, without a display.
        handovers = []

        def second_starts():
            second_env = dict(env)
            second_env.pop("DISPLAY", None)
            for _ in range(ROUNDS):
                began = time.monotonic()
                subprocess.run([PROGRAM], env=second_env, check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                handovers.append(time.monotonic() - began)

        measure([PROGRAM], env, second_starts)
        print(f"bench_startup: a second start handing over, median of {ROUNDS}: "
              f"{statistics.median(handovers) * 1000:.0f} ms (goal at most 100 ms)")
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return 0


def main():
    if os.environ.get("OSTREL_BENCH_INNER") == "1":
        return inner()
    artifacts = tempfile.mkdtemp(prefix="ostrel-bench-desktop-")
    try:
        env = dict(os.environ, OSTREL_BENCH_INNER="1")
        return subprocess.run(["/usr/bin/python3", DESKTOP_SESSION, "--artifacts", artifacts, "--",
                               "/usr/bin/python3", os.path.abspath(__file__)], env=env).returncode
    finally:
        shutil.rmtree(artifacts, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
