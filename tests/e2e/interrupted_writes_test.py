"""A start killed while it replaces a small file through a temporary one (the installation id,
remote-access.json, the device key, the browser's desktop stand-ins) leaves that temporary file
behind; the next start removes it, by the name the host gave it in the folder where it wrote it,
and nothing else of that folder."""
import json
import os
import re
import signal
import unittest

from host_harness import Host, descendants, fault_env, restart_without_faults, wait_for

READY = b"[main] WsServer listening on"

# A user's files and names near the host's own, which the sweep must leave alone.
KEPT = ["notes.tmp-1.txt", "installation-id.bin.tmp-0123456789ag", "installation-id.bin.tmp-0123456789abc",
        "other.json.tmp-0123456789ab", ".key-0123456789abcdef.tmp.txt", ".key-0123456789abcde.tmp"]


def plant_remote_settings_on_an_old_port(host):
    """remote-access.json naming another port: the start rewrites it with its own."""
    folder = os.path.join(host.env["XDG_DATA_HOME"], "Quorvane")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    with open(os.path.join(folder, "remote-access.json"), "w") as f:
        json.dump({"v": 1, "enabled": False, "port": 1234}, f)


class InterruptedWrites(unittest.TestCase):
    def test_the_next_start_removes_the_temporary_file_of_a_write_cut_by_a_kill(self):
        cases = [
            # (the file, the operation the kill cuts, its folder under the data folder, the shape
            # of its temporary name, what is planted before the first start)
            ("installation-id.bin", "rename", "", r"installation-id\.bin\.tmp-[0-9a-f]{12}", None),
            ("remote-access.json", "rename", "", r"remote-access\.json\.tmp-[0-9a-f]{12}",
             plant_remote_settings_on_an_old_port),
            ("device key", "link", "Keys", r"\.key-[0-9a-f]{16}\.tmp", None),
            ("the browser's desktop stand-in", "rename", "WebView2Data/desktop-stand-ins",
             r"xdg-settings\.tmp-[0-9a-f]{12}", None),
        ]
        for name, op, subfolder, shape, prepare in cases:
            with self.subTest(file=name):
                faults_path = "/Quorvane/" + (subfolder + "/" if subfolder else name)
                faults = fault_env([op], path=faults_path, kill=True)
                host = Host(prefix="qv-interrupted-", **faults)
                try:
                    folder = os.path.join(host.env["XDG_DATA_HOME"], "Quorvane", subfolder)
                    if prepare:
                        prepare(host)
                    host.start()
                    children = set()  # the browser may outlive the host for a moment
                    self.assertTrue(wait_for(lambda: children.update(descendants(host.proc.pid))
                                             or host.proc.poll() is not None),
                                    host.read_log().decode(errors="replace"))
                    self.assertEqual(host.proc.returncode, -signal.SIGKILL)
                    leftovers = [n for n in os.listdir(folder) if re.fullmatch(shape, n)]
                    self.assertEqual(len(leftovers), 1, os.listdir(folder))
                    for kept in KEPT:
                        with open(os.path.join(folder, kept), "w") as f:
                            f.write("mine\n")

                    restart_without_faults(host, faults, children, ready=READY)
                    # Stopped first: after its ready line the new run rewrites these files itself,
                    # through temporary files of the same shape.
                    self.assertEqual(host.stop(), 0)
                    self.assertEqual([n for n in os.listdir(folder) if re.fullmatch(shape, n)], [],
                                     host.read_log().decode(errors="replace"))
                    self.assertIn(("[main] removed the temporary file of an interrupted write: %s\n"
                                   % os.path.join(folder, leftovers[0])).encode(), host.read_log())
                    for kept in KEPT:
                        self.assertTrue(os.path.exists(os.path.join(folder, kept)), kept)
                finally:
                    host.remove()


if __name__ == "__main__":
    unittest.main(verbosity=2)
