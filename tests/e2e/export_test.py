"""Video export through the real host: the page's side is Debian's websockets library, sending
"FNVQ" and "ANVQ" binary messages between the start and finish requests, and ffprobe judges the
file that comes out.
"""
import asyncio
import json
import math
import os
import signal
import struct
import subprocess
import tempfile
import unittest

import websockets

from host_harness import APP_ORIGIN, fault_env, next_reply, start_with_page

def start_host(prefix):
    """A started host and its bridge port and token, read from its own page."""
    host, port, page = start_with_page(prefix)
    return host, port, page[0]


def make_frame(w, h, index):
    """RGBA, constant over 2x2 blocks and smooth, so the encoder keeps it close."""
    row = bytearray()
    rows = []
    for y in range(h):
        row = bytearray()
        for x in range(w):
            row += bytes((((x & ~1) * 255) // w, ((y & ~1) * 255) // h, (index * 4) & 255, 255))
        rows.append(bytes(row))
    return b"".join(rows)


def fnvq(w, h, time_us, pixels):
    return b"FNVQ" + struct.pack("<IId", w, h, time_us) + pixels


def anvq(channels, samples, byte_count=None):
    body = struct.pack("<%df" % len(samples), *samples)
    return b"ANVQ" + struct.pack("<III", 0, channels, len(body) if byte_count is None else byte_count) + body


def sine(frames, channels, rate, start):
    out = []
    for i in range(frames):
        v = 0.5 * math.sin(2 * math.pi * 440.0 * (start + i) / rate)
        out.extend([v] * channels)
    return out


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format",
                          "-of", "json", path], capture_output=True, check=True).stdout
    return json.loads(out)


def stream(info, kind):
    return next((s for s in info["streams"] if s["codec_type"] == kind), None)


class Export(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host, cls.port, cls.token = start_host("qv-export-")
        cls.out = os.path.join(cls.host.root, "out")
        os.makedirs(cls.out)

    @classmethod
    def tearDownClass(cls):
        code = cls.host.remove()
        assert code == 0, "host exit code %r" % code

    def page(self, port=None, token=None):
        return websockets.connect("ws://127.0.0.1:%d/?token=%s" % (port or self.port, token or self.token),
                                  origin=APP_ORIGIN, max_size=None, open_timeout=10, ping_interval=None)

    async def request(self, ws, id_, type_, payload):
        await ws.send(json.dumps({"id": id_, "type": type_, "payload": payload}))
        return json.loads(await next_reply(ws, 60))

    def test_sixty_frames_with_audio(self):
        w, h, rate, frames = 320, 240, 48000, 60
        path = os.path.join(self.out, "clip.mp4")

        async def run():
            async with self.page() as ws:
                started = await self.request(ws, 1, "startNativeExport", {
                    "outputPath": path, "width": w, "height": h, "bitrate": 2000000,
                    "audioChannels": 2, "audioSampleRate": rate})
                self.assertEqual(started, {"id": 1, "data": {"status": "started", "outputPath": path}})
                sent = 0
                for i in range(frames):
                    await ws.send(fnvq(w, h, i * 1e6 / 30, make_frame(w, h, i)))
                    await ws.send(anvq(2, sine(1600, 2, rate, sent)))
                    sent += 1600
                return await self.request(ws, 2, "finishNativeExport", {})
        done = asyncio.run(run())
        self.assertEqual(done, {"id": 2, "data": {"success": True, "outputPath": path,
                                                  "fileSize": os.path.getsize(path), "frames": frames,
                                                  "droppedFrames": 0}})
        self.assertEqual([n for n in os.listdir(self.out) if n.startswith(".clip.mp4")], [])  # no temporary left
        info = probe(path)
        v, a = stream(info, "video"), stream(info, "audio")
        self.assertEqual((v["codec_name"], v["width"], v["height"]), ("h264", w, h))
        self.assertEqual(int(v["nb_read_frames"]), frames)
        num, den = map(float, v["avg_frame_rate"].split("/"))
        self.assertAlmostEqual(num / den, 30.0, delta=0.05)
        self.assertAlmostEqual(float(v["duration"]), frames / 30.0, delta=1 / 30.0)
        self.assertEqual((a["codec_name"], a["sample_rate"], a["channels"]), ("aac", "48000", 2))
        self.assertAlmostEqual(float(a["duration"]), frames * 1600 / rate, delta=0.05)
        # A frame decoded back is the frame that was sent.
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", r"select=eq(n\,20)", "-frames:v", "1",
                              "-f", "rawvideo", "-pix_fmt", "rgba", "-"], capture_output=True, check=True).stdout
        sent = make_frame(w, h, 20)
        self.assertEqual(len(raw), len(sent))
        diff = sum(abs(raw[i] - sent[i]) for i in range(0, len(sent), 4 * 7)) / len(range(0, len(sent), 4 * 7))
        self.assertLess(diff, 6.0)

    def test_edge_cases(self):
        w, h = 64, 48
        path = os.path.join(self.out, "edges.mp4")

        async def run():
            async with self.page() as ws:
                started = await self.request(ws, 1, "startNativeExport", {
                    "outputPath": path, "width": w, "height": h, "audioChannels": 1})
                self.assertIn("data", started)
                pixels = make_frame(w, h, 0)
                await ws.send(fnvq(w, h, 500000, pixels[:-1]))     # one byte short: ignored
                await ws.send(fnvq(w, h, 1000000, pixels))         # sample time 10,000,000
                await ws.send(fnvq(w + 2, h, 2000000, make_frame(w + 2, h, 0)))  # not the session's size
                await ws.send(fnvq(w, h, float("nan"), pixels))    # no time at all
                await ws.send(anvq(0, sine(480, 1, 48000, 0)))     # channels 0
                await ws.send(anvq(1, sine(2, 1, 48000, 0), byte_count=4294967292))  # huge count, short message
                await ws.send(anvq(2, sine(480, 2, 48000, 0)))     # not the session's channel count
                await ws.send(anvq(1, sine(4800, 1, 48000, 0)))    # the one that counts: 0.1 s
                return await self.request(ws, 2, "finishNativeExport", {})
        done = asyncio.run(run())
        self.assertEqual((done["data"]["frames"], done["data"]["droppedFrames"]), (1, 3), done)
        self.assertIn(b"[export] 3 video frames dropped", self.host.read_log())
        info = probe(path)
        self.assertEqual(int(stream(info, "video")["nb_read_frames"]), 1)
        self.assertAlmostEqual(float(stream(info, "audio")["duration"]), 0.1, delta=0.03)
        pts = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time",
                              "-of", "csv=p=0", path], capture_output=True, check=True, text=True).stdout.split()
        self.assertEqual([float(p) for p in pts], [1.0])

    def test_an_export_without_video_is_an_error_and_leaves_no_file(self):
        w, h = 64, 48
        cases = (("nothing sent", [], "no video frames were written"),
                 ("frames of another size only", [fnvq(w + 2, h, 0, make_frame(w + 2, h, 0)),
                                                  fnvq(w, h + 2, 33333, make_frame(w, h + 2, 0))],
                  "no video frames were written: 2 video frames dropped "
                  "(not 64x48, incomplete, untimed or not written)"))
        for label, frames, error in cases:
            path = os.path.join(self.out, "empty.mp4")

            async def run():
                async with self.page() as ws:
                    started = await self.request(ws, 1, "startNativeExport",
                                                 {"outputPath": path, "width": w, "height": h})
                    self.assertIn("data", started, label)
                    for frame in frames:
                        await ws.send(frame)
                    return await self.request(ws, 2, "finishNativeExport", {})
            self.assertEqual(asyncio.run(run()), {"id": 2, "error": error}, label)
            self.assertEqual([n for n in os.listdir(self.out) if "empty.mp4" in n], [], label)

    def test_a_relative_output_path_is_refused(self):
        async def run():
            async with self.page() as ws:
                return await self.request(ws, 1, "startNativeExport", {"outputPath": "relative.mp4"})
        self.assertEqual(asyncio.run(run()), {"id": 1, "error": "Output path must be absolute"})
        # The host's working folder is its root here: nothing went there.
        self.assertEqual([n for n in os.listdir(self.host.root) if "relative.mp4" in n], [])

    def test_errors(self):
        async def run():
            async with self.page() as ws:
                return [await self.request(ws, 1, "finishNativeExport", {}),
                        await self.request(ws, 2, "startNativeExport",
                                           {"outputPath": os.path.join(self.out, "no", "such", "x.mp4")}),
                        await self.request(ws, 3, "startNativeExport", {}),
                        await self.request(ws, 4, "startNativeExport",
                                           {"outputPath": os.path.join(self.out, "x.mp4"), "audioChannels": 2,
                                            "audioSampleRate": 0})]
        self.assertEqual(asyncio.run(run()), [
            {"id": 1, "error": "export session not started"},
            {"id": 2, "error": "MFCreateSinkWriterFromURL failed: no such file or folder"},
            {"id": 3, "error": "Output path is required"},
            {"id": 4, "error": "audioSampleRate must be positive when audioChannels is set"}])
        self.assertFalse(os.path.exists(os.path.join(self.out, "x.mp4")))


def kill_during_export(test, host, port, token, output_path):
    """Starts an export to output_path, feeds it frames and kills the host; the started reply."""
    async def run():
        async with websockets.connect("ws://127.0.0.1:%d/?token=%s" % (port, token), origin=APP_ORIGIN,
                                      max_size=None, open_timeout=10, ping_interval=None) as ws:
            await ws.send(json.dumps({"id": 1, "type": "startNativeExport",
                                      "payload": {"outputPath": output_path, "width": 64, "height": 48}}))
            started = json.loads(await next_reply(ws, 30))
            test.assertIn("data", started)
            for i in range(30):
                await ws.send(fnvq(64, 48, i * 33333.0, make_frame(64, 48, i)))
            # A request after the frames answers once they have all been handled.
            await ws.send(json.dumps({"id": 2, "type": "getPluginDeveloperMode"}))
            await next_reply(ws, 30)
            test.assertEqual(host.stop(signal.SIGKILL), -signal.SIGKILL)
            return started
    return asyncio.run(run())


class ExportKilled(unittest.TestCase):
    @staticmethod
    def leftovers(folder):
        return [n for n in os.listdir(folder) if n.startswith(".killed.mp4.") and n.endswith(".part")]

    def assert_next_start_removes_the_partial_file(self, host, folder):
        """The unfinished file is there only under its temporary name; the next start removes it
        and says so."""
        self.assertFalse(os.path.exists(os.path.join(folder, "killed.mp4")))
        self.assertEqual(len(self.leftovers(folder)), 1, os.listdir(folder))
        leftover = os.path.join(folder, self.leftovers(folder)[0])
        os.remove(host.log)
        host.start()
        host.bridge_port()
        self.assertEqual(self.leftovers(folder), [], host.read_log().decode(errors="replace"))
        self.assertIn(b"[export] removed the unfinished file of an interrupted export: " + leftover.encode(),
                      host.read_log())
        self.assertFalse(os.path.exists(os.path.join(folder, "killed.mp4")))

    def test_kill_during_export_leaves_nothing_and_the_next_start_removes_the_partial_file(self):
        host, port, token = start_host("qv-export-kill-")
        try:
            kill_during_export(self, host, port, token, os.path.join(host.root, "killed.mp4"))
            self.assert_next_start_removes_the_partial_file(host, host.root)
        finally:
            host.remove()

    def test_an_output_path_spelled_with_extra_steps_is_one_file_to_the_journal_and_the_sweep(self):
        for spelling in ["{root}/out//killed.mp4", "{root}//out/killed.mp4", "{root}/out/./killed.mp4",
                         "{root}/./out/killed.mp4", "{root}/out/../out/killed.mp4"]:
            with self.subTest(spelling=spelling):
                host, port, token = start_host("qv-export-spelled-")
                try:
                    out = os.path.join(host.root, "out")
                    os.makedirs(out)
                    started = kill_during_export(self, host, port, token, spelling.format(root=host.root))
                    self.assert_next_start_removes_the_partial_file(host, out)
                    # The export answered with the path it wrote, in its one spelling.
                    self.assertEqual(started["data"]["outputPath"], os.path.join(out, "killed.mp4"))
                finally:
                    host.remove()

    def test_a_partial_file_the_next_start_cannot_remove_is_removed_by_a_later_one(self):
        """The record of the killed export stays until its file is gone: a start that finds the file
        failing to go, or its folder away (a disk not mounted), leaves the record for the next."""
        unlink_fails = fault_env(["unlink"], path="/out/.killed.mp4.", errno_value=5)

        def fail_the_unlink(host, out):
            host.env.update(unlink_fails)
            return lambda: [host.env.pop(name) for name in unlink_fails]

        def take_the_folder_away(host, out):
            os.rename(out, out + "-away")
            return lambda: os.rename(out + "-away", out)
        for state, make in [("the file cannot be removed", fail_the_unlink),
                            ("its folder is not there", take_the_folder_away)]:
            with self.subTest(state=state):
                host, port, token = start_host("qv-export-kept-")
                try:
                    out = os.path.join(host.root, "out")
                    os.makedirs(out)
                    kill_during_export(self, host, port, token, os.path.join(out, "killed.mp4"))
                    leftovers = self.leftovers(out)
                    self.assertEqual(len(leftovers), 1, os.listdir(out))
                    undo = make(host, out)
                    os.remove(host.log)
                    host.start()
                    host.bridge_port()
                    self.assertEqual(host.stop(), 0)
                    kept = host.read_log()
                    undo()
                    host.env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "")
                    self.assertEqual(self.leftovers(out), leftovers)
                    self.assert_next_start_removes_the_partial_file(host, out)
                    self.assertIn(b"[export] kept the record of an interrupted export, its unfinished file "
                                  + os.path.join(out, leftovers[0]).encode() + b" could not be removed: ", kept)
                finally:
                    host.remove()


class ExportFlushOrder(unittest.TestCase):
    """The order of the host's file calls when an export's temporary file ends unfinished: its
    folder is flushed after the file is removed and before the journal entry naming it goes, so no
    power loss keeps the entry's removal without the file's (nothing would remove the file then)."""

    def calls_file(self):
        """A path for the list of file calls, removed after the test."""
        calls = tempfile.mktemp(prefix="qv-export-calls-")
        self.addCleanup(lambda: os.path.exists(calls) and os.remove(calls))
        return calls

    @staticmethod
    def record_calls(host, calls):
        """From its next start, host writes its removals and flushes under its folder to calls."""
        host.env.update(fault_env(["unlink", "fsync"], path=host.root, log=calls, record=True))

    def assert_flushed_before_the_entry_goes(self, calls, out):
        with open(calls) as f:
            recorded = [line.rstrip("\n").split(" ", 1) for line in f]
        [part] = [i for i, (op, path) in enumerate(recorded)
                  if op == "unlink" and os.path.dirname(path) == out and path.endswith(".part")]
        [entry] = [i for i, (op, path) in enumerate(recorded)
                   if op == "unlink" and os.path.basename(os.path.dirname(path)) == "exports-in-progress"]
        flushes = [i for i, (op, path) in enumerate(recorded) if op == "fsync" and path == out]
        self.assertTrue(any(part < i < entry for i in flushes), recorded[part:entry + 1])

    def test_an_export_that_ends_unfinished(self):
        calls = self.calls_file()
        host, port, page = start_with_page("qv-export-order-", prepare=lambda host: self.record_calls(host, calls))
        self.addCleanup(host.remove)
        token = page[0]
        out = os.path.join(host.root, "out")
        os.makedirs(out)

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/?token=%s" % (port, token), origin=APP_ORIGIN,
                                          max_size=None, open_timeout=10, ping_interval=None) as ws:
                await ws.send(json.dumps({"id": 1, "type": "startNativeExport",
                                          "payload": {"outputPath": os.path.join(out, "killed.mp4"),
                                                      "width": 64, "height": 48}}))
                self.assertIn("data", json.loads(await next_reply(ws, 30)))
                await ws.send(json.dumps({"id": 2, "type": "finishNativeExport", "payload": {}}))
                return json.loads(await next_reply(ws, 30))
        self.assertIn("error", asyncio.run(run()))
        self.assertEqual(host.stop(), 0)
        self.assert_flushed_before_the_entry_goes(calls, out)

    def test_the_sweep_of_an_export_a_kill_cut_off(self):
        calls = self.calls_file()
        host, port, token = start_host("qv-export-order-")
        self.addCleanup(host.remove)
        out = os.path.join(host.root, "out")
        os.makedirs(out)
        kill_during_export(self, host, port, token, os.path.join(out, "killed.mp4"))
        self.record_calls(host, calls)
        os.remove(host.log)
        host.start()
        host.bridge_port()  # the sweep runs before the bridge listens
        self.assertEqual(host.stop(), 0)
        self.assert_flushed_before_the_entry_goes(calls, out)


if __name__ == "__main__":
    unittest.main()
