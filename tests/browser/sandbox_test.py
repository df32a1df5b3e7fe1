"""The browser's sandbox as the person who starts the host meets it. Started by an ordinary user
where the kernel refuses user namespaces (a chroot, most containers), the browser keeps its
sandbox through Debian's setuid helper (chromium-sandbox); where that helper is missing too, the
browser cannot start and the host says why and what fixes it, at once. Started as root, the host
runs its browser without a sandbox and says so, once."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from host_harness import (Host, descendants, give_to_ordinary_user, ordinary_user_wrapper,  # noqa: E402
                          start_with_page, stop_host, wait_for, without_user_namespaces)

CHROMIUM = "/usr/lib/chromium/chromium"
SANDBOX_HELPER = "/usr/lib/chromium/chrome-sandbox"
DIALOG = "Chromium could not be started. Please repair or install Chromium and try again."
NO_SANDBOX_CAUSE = ("Chromium found no usable sandbox: install the chromium-sandbox package, "
                    "or allow unprivileged user namespaces")
AS_ROOT = ("quorvane: Chromium runs without its sandbox because Quorvane runs as root "
           "(start Quorvane as an ordinary user to keep the sandbox)")


def sandboxing(pid):
    """(program, in a process namespace of its own, under a seccomp filter) of a process."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            program = f.read().split(b"\0")[0].decode(errors="replace")
        with open("/proc/%d/status" % pid) as f:
            status = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
    except OSError:  # gone meanwhile
        return None, False, False
    return program, len(status.get("NSpid", "").split()) > 1, status.get("Seccomp", "").strip() == "2"


@unittest.skipUnless(os.access(CHROMIUM, os.X_OK), "chromium is not installed")
class BrowserSandbox(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("only root can start the host both as root and as an ordinary user")
        # Where the place's root is mounted: empty out here, whatever is mounted on it inside.
        self.place = tempfile.mkdtemp(prefix="qv-place-")
        self.addCleanup(shutil.rmtree, self.place, ignore_errors=True)

    def test_an_ordinary_user_keeps_the_sandbox_where_user_namespaces_are_refused(self):
        wrapper = without_user_namespaces(self, self.place) + ordinary_user_wrapper()
        host, _, values = start_with_page("qv-sandboxed-", prepare=lambda h: give_to_ordinary_user(h.root),
                                          wrapper=wrapper)
        try:
            self.assertTrue(values[0], host.read_log())
            self.assertNotIn(b"without its sandbox", host.read_log())
            # The browser starts its zygote through the helper, and its pages run in a process
            # namespace of their own under a system-call filter.
            processes = [sandboxing(pid) for pid, _ in descendants(host.proc.pid)]
            self.assertIn(SANDBOX_HELPER, [program for program, _, _ in processes], processes)
            self.assertTrue(any(own_pids and filtered for _, own_pids, filtered in processes), processes)
        finally:
            stop_host(host)

    def test_without_the_setuid_helper_the_cause_and_its_fix_are_named(self):
        host = Host(prefix="qv-unsandboxed-")
        self.addCleanup(host.remove)
        give_to_ordinary_user(host.root)
        stderr = tempfile.TemporaryFile()
        self.addCleanup(stderr.close)
        wrapper = without_user_namespaces(self, self.place, hide_sandbox=True) + ordinary_user_wrapper()
        host.start(wrapper, stderr=stderr)
        self.assertEqual(host.proc.wait(timeout=60), 1, host.read_log())
        stderr.seek(0)
        self.assertEqual(stderr.read().decode(errors="replace"), "quorvane: %s (%s)\n" % (DIALOG, NO_SANDBOX_CAUSE))
        log = host.read_log().decode(errors="replace")
        self.assertIn("[webview] browser: %s\n" % NO_SANDBOX_CAUSE, log)
        self.assertIn("No usable sandbox!", log)  # the browser's own words stay in the log
        # The box keeps its wording (without a display it is only logged).
        self.assertIn("[main] message box (no display): Quorvane: %s\n" % DIALOG, log)

    def test_as_root_the_host_says_once_that_its_browser_has_no_sandbox(self):
        stderr = tempfile.TemporaryFile()
        self.addCleanup(stderr.close)
        host = Host(prefix="qv-as-root-")
        self.addCleanup(host.remove)
        host.start(stderr=stderr)
        self.assertTrue(wait_for(lambda: b"[webview console][log] bridge hello answered" in host.read_log()
                                 or host.proc.poll() is not None, 60), host.read_log())
        self.assertIsNone(host.proc.poll(), host.read_log())
        self.assertEqual(host.stop(), 0, host.read_log())
        stderr.seek(0)
        self.assertEqual(stderr.read().decode(errors="replace"), AS_ROOT + "\n")
        log = host.read_log().decode(errors="replace")
        self.assertEqual(log.count("without its sandbox"), 1, log)
        self.assertIn("[webview] running as root: Chromium runs without its sandbox; "
                      "start Quorvane as an ordinary user to keep it\n", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
