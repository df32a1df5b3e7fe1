"""A start that fails says why on stderr, in one line, with a display or without one and wherever
the log went: no browser, a folder for temporary files the browser cannot use. And two hosts
started from one program folder with their own data folders each keep a log of their own: the log
beside the executable is the running host's, another one logs in its data folder."""
import os
import subprocess
import sys
import unittest

from host_harness import Host, skip_for_want_of_namespaces, wait_for
from start_up_test import mount_namespaces_unavailable

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser"))
from webview_host_test import start_xvfb, stop  # noqa: E402

BROWSER_FOLDER = "/usr/lib/chromium"
NO_BROWSER = ("quorvane: Chromium could not be started. Please repair or install Chromium and try again. "
              "(Chromium is not installed: no program at /usr/lib/chromium/chromium or "
              "/usr/lib/chromium-browser/chromium-browser)\n")
# Prints the box it was asked to show and ends at once, as if the user had clicked it away.
ZENITY_STAND_IN = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/shown\"\n"


def run(host, wrapper=()):
    proc = subprocess.run(list(wrapper) + [host.exe], env=host.env, cwd=host.root, capture_output=True, timeout=90)
    return proc.returncode, proc.stderr.decode(errors="replace")


def in_own_mounts(mount):
    """A prefix that runs the host in a mount namespace of its own after the shell command mount."""
    return ["unshare", "-rm", "sh", "-c", mount + " && exec \"$0\""]


class FailedStartOnTheTerminal(unittest.TestCase):
    def setUp(self):
        reason = mount_namespaces_unavailable()
        if reason:
            skip_for_want_of_namespaces(self, reason)

    def test_a_missing_browser_is_named_on_stderr_with_and_without_a_display(self):
        hide_browser = in_own_mounts("mount -t tmpfs tmpfs " + BROWSER_FOLDER)
        for display in (False, True):
            with self.subTest(display=display):
                host = Host(prefix="qv-no-browser-")
                self.addCleanup(host.remove)
                if display:
                    xvfb, host.env["DISPLAY"] = start_xvfb(self, "1024x768x24")
                    self.addCleanup(stop, xvfb)
                    stand_ins = os.path.join(host.root, "stand-ins")
                    os.makedirs(stand_ins)
                    with open(os.path.join(stand_ins, "zenity"), "w") as f:
                        f.write(ZENITY_STAND_IN)
                    os.chmod(os.path.join(stand_ins, "zenity"), 0o755)
                    host.env["PATH"] = stand_ins + ":" + host.env["PATH"]
                code, stderr = run(host, hide_browser)
                self.assertEqual(code, 1, host.read_log())
                self.assertEqual(stderr, NO_BROWSER, host.read_log())
                if display:  # the box is shown as well, with the text it always had
                    with open(os.path.join(stand_ins, "shown")) as f:
                        self.assertIn("--text=Chromium could not be started. Please repair or install Chromium and "
                                      "try again.\n", f.read())
                self.assertIn(b"[webview] browser: Chromium is not installed: no program at", host.read_log())

    def test_a_temporary_folder_the_browser_cannot_use_is_named(self):
        # (what is done to TMPDIR before the start, the line stderr must hold)
        cases = [
            ("missing", None, "cannot make a temporary folder in TMPDIR {tmp}: No such file or directory"),
            ("read-only", "mkdir -p \"$TMPDIR\" && mount -t tmpfs -o ro tmpfs \"$TMPDIR\"",
             "cannot make a temporary folder in TMPDIR {tmp}: Read-only file system"),
            ("too long", None,
             "TMPDIR {tmp} is too long for the browser's socket folder (at most 62 characters)"),
        ]
        for name, prepare, line in cases:
            with self.subTest(tmpdir=name):
                host = Host(prefix="qv-tmpdir-")
                self.addCleanup(host.remove)
                tmp = os.path.join(host.root, name)
                if name == "too long":  # one character more than the longest that works (below)
                    tmp = os.path.join(host.root, "t" * (63 - len(host.root) - 1))
                    os.makedirs(tmp)
                host.env["TMPDIR"] = tmp
                code, stderr = run(host, in_own_mounts(prepare) if prepare else ())
                self.assertEqual(code, 1, stderr)
                self.assertEqual(stderr, "quorvane: " + line.format(tmp=tmp) + "\n")
                self.assertEqual(host.read_log(), b"")  # stopped before anything was started

    def test_the_longest_temporary_folder_the_browser_can_use_starts(self):
        host = Host(prefix="qv-tmpdir-")
        self.addCleanup(host.remove)
        host.env["TMPDIR"] = os.path.join(host.root, "t" * (62 - len(host.root) - 1))
        os.makedirs(host.env["TMPDIR"])
        host.start()
        self.assertTrue(wait_for(lambda: b"[webview console][log] bridge hello answered" in host.read_log(), 60),
                        host.read_log())
        self.assertEqual(host.stop(), 0, host.read_log())


class OneProgramFolderTwoHosts(unittest.TestCase):
    def test_the_log_beside_the_executable_is_the_running_hosts(self):
        first = Host(prefix="qv-first-")
        self.addCleanup(first.remove)
        first.start()
        first.bridge_port()

        # A second host from the same program folder, with a home and data folder of its own.
        second = Host(prefix="qv-second-")
        self.addCleanup(second.remove)
        second.exe = first.exe
        second.log = os.path.join(second.root, "data", "Quorvane", "Quorvane.log")
        log_before = first.read_log()
        second.start()
        self.assertTrue(wait_for(lambda: b"[main] WsServer listening on " in second.read_log()
                                 or not first.read_log().startswith(log_before)))
        # The first one's log only grew, and holds only its own lines.
        log_after = first.read_log()
        self.assertTrue(log_after.startswith(log_before), log_after)
        second.bridge_port()
        self.assertTrue(second.read_log().startswith(
            b"\xef\xbb\xbf[main] logging to " + second.log.encode() + b" (exe directory wasn't writable)\n"
            b"[main] " + first.log.encode() + b" is the log of another running host\n"), second.read_log())
        log_after = first.read_log()
        self.assertEqual(log_after.count(b"[main] logging to "), 1)
        self.assertEqual(log_after.count(b"[main] WsServer listening on "), 1)

        # Once the first has ended, the log beside the executable is free for the next start.
        self.assertEqual(first.stop(), 0, first.read_log())
        first_log = first.read_log()
        third = Host(prefix="qv-third-")
        self.addCleanup(third.remove)
        third.exe, third.log = first.exe, first.log
        third.start()
        # (the log the first one left has the lines a start is known by, until the third empties it)
        self.assertTrue(wait_for(lambda: third.read_log() != first_log
                                 and b"[main] WsServer listening on " in third.read_log()), third.read_log())
        third.bridge_port()
        self.assertTrue(third.read_log().startswith(b"\xef\xbb\xbf[main] logging to " + first.log.encode() + b"\n"),
                        third.read_log())
        self.assertEqual(third.stop(), 0, third.read_log())
        self.assertEqual(second.stop(), 0, second.read_log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
