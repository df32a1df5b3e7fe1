"""A web pack that holds no start page is passed over at start-up: whether it lies in the update
store with a meta.json naming a newer version or beside the executable, the host names it in its
log and serves the page from the next source (the pack beside the executable, then the embedded
one), so the window never stays blank."""
import asyncio
import os
import shutil
import subprocess
import tempfile
import unittest

from host_harness import evaluate_in_page, start_with_page
from ota_harness import PACKER, SOURCE, make_pack, plant_active_pack


def make_pack_without_start_page(out):
    """A "QVNPACK2" pack of every file of web/ except index.html."""
    folder = tempfile.mkdtemp(prefix="qv-pack-src-")
    try:
        shutil.copytree(os.path.join(SOURCE, "web"), folder, dirs_exist_ok=True)
        os.remove(os.path.join(folder, "index.html"))
        subprocess.run([PACKER, "--format", "2", folder, out], check=True, capture_output=True, timeout=120)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class StartPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="qv-start-page-")
        cls.no_start_page = os.path.join(cls.scratch, "no-start-page.pack")
        make_pack_without_start_page(cls.no_start_page)
        cls.disk_pack = os.path.join(cls.scratch, "disk.pack")
        make_pack(cls.disk_pack, "Quorvane from beside the executable")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @staticmethod
    def plant_in_update_store(host, pack):
        return plant_active_pack(os.path.join(host.env["XDG_DATA_HOME"], "Quorvane", "ota", "active"), pack, "99.0.0")

    @staticmethod
    def plant_beside_executable(host, pack):
        shutil.copy(pack, os.path.join(host.exe_dir, "web.pack"))
        return os.path.join(host.exe_dir, "web.pack")

    def test_a_pack_without_a_start_page_is_skipped_for_the_next_source(self):
        cases = [
            # (what is planted, the log name of the source that serves, the page's heading)
            ("update store", "embedded resource", "Quorvane"),
            ("beside the executable", "embedded resource", "Quorvane"),
            ("update store, good pack beside the executable", "disk web.pack", "Quorvane from beside the executable"),
        ]
        for planted, served_from, heading in cases:
            with self.subTest(planted=planted):
                skipped = []

                def prepare(host):
                    if planted.startswith("update store"):
                        skipped.append(self.plant_in_update_store(host, self.no_start_page))
                    if planted == "beside the executable":
                        skipped.append(self.plant_beside_executable(host, self.no_start_page))
                    if planted.endswith("good pack beside the executable"):
                        self.plant_beside_executable(host, self.disk_pack)
                host, _, _ = start_with_page("qv-start-page-", prepare=prepare)
                try:
                    log = host.read_log()
                    self.assertIn(("[assets] %s skipped: it holds no start page (index.html)\n"
                                   % skipped[0]).encode(), log)
                    self.assertIn(("[assets] loaded from %s" % served_from).encode(), log)
                    shown = asyncio.run(evaluate_in_page(int(host.env["QVN_WEBVIEW_DEBUG_PORT"]),
                                                         "document.querySelector('h1').textContent"))
                    self.assertEqual(shown, heading)
                    self.assertEqual(host.stop(), 0)
                finally:
                    host.remove()


if __name__ == "__main__":
    unittest.main(verbosity=2)
