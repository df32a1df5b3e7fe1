"""The page's clear of the update store through the whole host: it answers success only once the
active pack is gone for good, says why when it could not remove it, and a kill in its middle
leaves the pack with its meta.json or neither, never a meta.json that names a missing pack (the
update check would take that version as installed and never fetch it again)."""
import os
import shutil
import tempfile
import unittest

from host_harness import descendants, fault_env, page_requests, restart_without_faults, start_with_page, wait_for
from ota_harness import make_pack, plant_active_pack, sha256_file


class ClearUpdateStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="qv-ota-clear-")
        cls.pack = os.path.join(cls.scratch, "kept.pack")
        cls.sha = make_pack(cls.pack, "Quorvane kept")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def start(self, linked=False, **faults):
        """A host whose update store holds an active full pack, with faults in its environment;
        linked puts the pack in a folder of the user's that the active folder is a link to.
        Returns the host, its page's bridge port and token, and the store's root."""
        ota = []

        def prepare(host):
            ota.append(os.path.join(host.env["XDG_DATA_HOME"], "Quorvane", "ota"))
            folder = os.path.join(host.root, "moved-pack") if linked else os.path.join(ota[0], "active")
            plant_active_pack(folder, self.pack, "50.0.0", self.sha)
            if linked:
                os.makedirs(ota[0], exist_ok=True)
                os.symlink(folder, os.path.join(ota[0], "active"))
        host, port, page = start_with_page("qv-ota-clear-", prepare=prepare, **faults)
        self.addCleanup(host.remove)
        return host, port, page[0], ota[0]

    def assert_pack_whole_or_gone(self, ota):
        active = os.path.join(ota, "active")
        if os.path.exists(active):
            self.assertEqual(sorted(os.listdir(active)), ["meta.json", "web.pack"])
            self.assertEqual(sha256_file(os.path.join(active, "web.pack")), self.sha)

    def test_a_clear_that_cannot_remove_the_pack_says_so_and_keeps_it_whole(self):
        host, port, token, ota = self.start(**fault_env(["unlink", "rename"], path="Quorvane/ota/active",
                                                         errno_value=5))
        reply = page_requests(port, token, [("clearOtaUpdate", {})])[0]
        self.assertIn("error", reply, reply)
        self.assertIn("input/output error", reply["error"])
        self.assertTrue(os.path.exists(os.path.join(ota, "active")))
        self.assert_pack_whole_or_gone(ota)
        self.assertIn(b"[ota] Clear FAILED: ", host.read_log())
        self.assertEqual(host.stop(), 0)

    def test_a_pack_that_cannot_be_deleted_once_out_of_its_place_is_deleted_by_the_next_start(self):
        faults = fault_env(["unlink"], path="/web.pack", errno_value=5)
        host, port, token, ota = self.start(**faults)
        browser = descendants(host.proc.pid)
        reply = page_requests(port, token, [("clearOtaUpdate", {})])[0]
        # The clear is done: the pack is out of its place, and no half of it is back there.
        self.assertEqual(reply.get("data"), {"success": True}, reply)
        self.assertFalse(os.path.lexists(os.path.join(ota, "active")))
        self.assertRegex(host.read_log(), rb"\[ota\] kept \S+/cleared-\w+: input/output error")
        self.assertEqual(host.stop(), 0)
        restart_without_faults(host, faults, browser)
        self.assertEqual(os.listdir(ota), [])
        self.assertEqual(host.stop(), 0)

    def test_a_clear_deletes_nothing_through_a_linked_active_folder(self):
        host, port, token, ota = self.start(linked=True)
        reply = page_requests(port, token, [("clearOtaUpdate", {})])[0]
        moved = os.path.join(host.root, "moved-pack")
        self.assertEqual(sorted(os.listdir(moved)), ["meta.json", "web.pack"])
        self.assertEqual(os.readlink(os.path.join(ota, "active")), moved)
        self.assertEqual(reply.get("error"),
                         "failed to clear the update store: its active folder is not a folder of its own")
        self.assertEqual(host.stop(), 0)

    def test_a_kill_in_the_middle_of_a_clear_leaves_the_pack_whole_or_gone(self):
        kill_at_meta = fault_env(["unlink"], path="/meta.json", kill=True)
        host, port, token, ota = self.start(**kill_at_meta)
        browser = descendants(host.proc.pid)
        try:
            page_requests(port, token, [("clearOtaUpdate", {})])
        except Exception:
            pass  # the host is gone before it answers
        self.assertTrue(wait_for(lambda: host.proc.poll() is not None), host.read_log().decode(errors="replace"))
        self.assert_pack_whole_or_gone(ota)

        # The next start removes what the killed clear set aside, and nothing else is left.
        restart_without_faults(host, kill_at_meta, browser)
        self.assertIn(sorted(os.listdir(ota)), ([], ["active"]))
        self.assert_pack_whole_or_gone(ota)
        self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
