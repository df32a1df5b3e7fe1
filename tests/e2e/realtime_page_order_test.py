"""The page receives each source's realtime frames in seq order while several threads send to it:
three signed stdio publishers at 1 kHz (whose readers send the batches they fill) and the hub's
own timed flushes, with a native player sending its frames on the same connection. Every frame
must arrive above the last one of its source, and every seq arrive or lie inside a declared gap."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_harness import start_with_page, stop_host  # noqa: E402
from plugin_process_test import make_package, sign  # noqa: E402
from raw_page import RawPage, order_faults  # noqa: E402

PUBLISHERS = ["com.test.order.%s" % n for n in ("a", "b", "c")]
RATE_HZ = 1000
SECONDS = 25


def start_source(page, stage, audience, settings):
    """Stages, arms and starts one signed stdio publisher; the reply of the start."""
    staged = page.request("stagePluginPackage", stage)
    assert staged.get("data", {}).get("ok") is True, staged
    plugin_id, sha = stage["pluginId"], stage["packageSha256"]
    token = sign("cap", '{"sub":"user:u1/plugin:%s","pkg":"%s","cap":"realtime","aud":"%s","scope":["rt.publish:%s"]}'
                 % (plugin_id, sha, audience, plugin_id))
    armed = page.request("armPluginRpc", {"pluginId": plugin_id, "packageSha256": sha, "token": token})
    assert armed.get("data") == {"ok": True, "pluginId": plugin_id}, armed
    return page.request("startRealtimePlugin", {
        "pluginId": plugin_id, "packageSha256": sha, "capability": "realtime", "pluginSettings": settings,
        "launch": {"executable": "bin/plugin", "transport": "stdio"}})


class PageOrder(unittest.TestCase):
    def test_each_source_reaches_the_page_in_seq_order_beside_a_player(self):
        scratch = tempfile.mkdtemp(prefix="qv-rt-order-")
        host, port, (token, installation, session, _) = start_with_page("qv-rt-order-")
        page = None
        try:
            video = os.path.join(scratch, "video.mp4")
            subprocess.run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                            "testsrc2=size=640x480:rate=50:duration=%d" % (SECONDS + 20), "-c:v", "libx264",
                            "-preset", "ultrafast", "-pix_fmt", "yuv420p", video], check=True)
            page = RawPage(port, token)
            revocations = page.request("applyRpcRevocations", json.loads(sign("revocations", '{"rev": 1}')))
            self.assertEqual(revocations.get("data"), {"ok": True}, revocations)
            created = page.request("createNativePlayer", {"playerID": 7, "path": video})
            self.assertTrue(created.get("data", {}).get("success"), created)
            page.request("playerPlay", {"playerID": 7})

            audience = "qvn-install:%s/%s" % (installation, session)
            sources = []
            for plugin_id in PUBLISHERS:
                stage = make_package(os.path.join(scratch, plugin_id), plugin_id)
                started = start_source(page, stage, audience, {"publish": RATE_HZ * SECONDS, "declare": True,
                                                               "hz": RATE_HZ, "hang": True})
                self.assertEqual(started.get("data", {}).get("provenance"), "verified", started)
                sources.append(plugin_id + "@" + stage["packageSha256"])

            last = RATE_HZ * SECONDS
            done = page.until(lambda: all(last in {f["seq"] for _, f in page.frames if f.get("source") == s}
                                          for s in sources), SECONDS + 60)
            with page.lock:
                frames = [f for _, f in page.frames]
                players = page.binary
            faults = [fault for s in sources for fault in order_faults(frames, s)]
            self.assertEqual(faults, [])
            self.assertTrue(done, "every source's last seq reached the page")
            self.assertGreater(players, 0, "the player's frames shared the connection")
            for plugin_id in PUBLISHERS:
                page.request("stopRealtimePlugin", {"pluginId": plugin_id})
        finally:
            if page:
                page.close()
            stop_host(host, scratch)


if __name__ == "__main__":
    unittest.main(verbosity=2)
