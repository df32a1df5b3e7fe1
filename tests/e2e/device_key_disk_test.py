"""The device key on a disk that fails its flushes, through the whole host: a key whose name is not
known to last is never handed to the page (a power loss could take it, and the device would
answer with another key than the one it named), and a later start on a sound disk makes one that
it keeps."""
import asyncio
import os
import unittest

from host_harness import descendants, fault_env, page_requests, read_page, restart_without_faults, start_with_page


class DeviceKeyOnAFailingDisk(unittest.TestCase):
    def test_a_key_whose_folder_cannot_be_flushed_is_not_used(self):
        # The key file's own flush passes; the flush of the folder that names it fails.
        faults = fault_env(["fsync"], path="Quorvane/Keys", after=1, errno_value=5)
        host, port, page = start_with_page("qv-device-key-", **faults)
        self.addCleanup(host.remove)
        keys = os.path.join(host.env["XDG_DATA_HOME"], "Quorvane", "Keys")
        browser = descendants(host.proc.pid)
        reply = page_requests(port, page[0], [("getAuthDeviceIdentity", {})])[0]
        self.assertIn("error", reply, reply)
        self.assertEqual([name for name in os.listdir(keys) if name.endswith(".pem")], [])
        self.assertEqual(host.stop(), 0)

        restart_without_faults(host, faults, browser)
        token = asyncio.run(read_page(int(host.env["QVN_WEBVIEW_DEBUG_PORT"])))[0]
        reply = page_requests(host.bridge_port(), token, [("getAuthDeviceIdentity", {})])[0]
        self.assertRegex(reply["data"]["keyId"], r"^[0-9a-f]{64}$")
        self.assertTrue(os.path.exists(os.path.join(keys, "QvnNativeWinOtaAttestKey.pem")))
        self.assertEqual(host.stop(), 0)

if __name__ == "__main__":
    unittest.main()
