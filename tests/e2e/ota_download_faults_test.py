"""The update check's download meeting a disk that fails and a kill: a write that fails logs the
failure with its cause and leaves no download file; a host killed in the middle of a download
leaves a half file that its next start removes, without waiting for another download."""
import glob
import json
import os
import signal
import unittest

from host_harness import Host, fault_env, wait_for
from ota_harness import UpdateServer

PACK_BYTES = 8 << 20


class DownloadFaults(unittest.TestCase):
    def setUp(self):
        self.server = UpdateServer()
        self.addCleanup(self.server.stop)

    def offer_slow_pack(self):
        """A newer version whose pack comes 64 KiB at a time, so a download is seen in progress."""
        descriptor = {"downloadPath": "packs/offered.qvnpack", "token": "e2e-token", "sha256": "0" * 64,
                      "version": "10.0", "kind": "full"}
        self.server.route({"/api/v1/win/manifest": {"body": json.dumps({"version": "10.0"})},
                           "/api/v1/win/download": {"body": json.dumps(descriptor)},
                           "/api/v1/win/packs/offered.qvnpack": {"bodyBytes": PACK_BYTES, "drip": [65536, 0.02]}})

    def host(self, **extra_env):
        host = Host(prefix="qv-ota-download-", **self.server.host_env(), **extra_env)
        self.addCleanup(host.remove)
        return host

    @staticmethod
    def downloads(host):
        return glob.glob(os.path.join(host.env["XDG_DATA_HOME"], "Quorvane", "ota", "download-*"))

    def test_a_failed_write_names_its_cause(self):
        self.offer_slow_pack()
        host = self.host(**fault_env(["write"], path="/ota/download-", after=3, errno_value=28))
        host.start()
        line = b"[ota-native] failed to write staging file: no space left on the disk\n"
        self.assertTrue(wait_for(lambda: line in host.read_log(), 60), host.read_log().decode(errors="replace"))
        self.assertEqual(self.downloads(host), [])
        self.assertEqual(host.stop(), 0)

    def test_the_next_start_removes_a_killed_download(self):
        self.offer_slow_pack()
        host = self.host()
        host.start()

        def started():
            files = self.downloads(host)
            return files and os.path.getsize(files[0]) > 0
        self.assertTrue(wait_for(started, 60), host.read_log().decode(errors="replace"))
        self.assertEqual(host.stop(signal.SIGKILL), -signal.SIGKILL)
        half = self.downloads(host)
        self.assertEqual(len(half), 1)
        self.assertLess(os.path.getsize(half[0]), PACK_BYTES)

        # Nothing newer is offered now: no download runs that would clear the old one on its way.
        self.server.route({"/api/v1/win/manifest": {"body": json.dumps({"version": "0.0.1"})}})
        os.remove(host.log)
        host.start()
        self.assertTrue(wait_for(lambda: b"[ota-native] up to date" in host.read_log(), 60),
                        host.read_log().decode(errors="replace"))
        self.assertEqual(self.downloads(host), [])
        self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
