"""Telemetry decodes on the real host, with python3-websockets in the page's place.

Our test decoders are packaged and signed here with the tools command and staged by the page: a
JSON decoder (answers a summary of its request) and a converter under the bmsapi converter id (its
settings choose the pack, its progress lines and its faults). A BMS2API SDK folder in the host's
data folder is what discovery finds for the converter. The page reads packs back in 2 MiB ranges
("readNativePluginPack", each text reply followed by its "KNVQ" frame) and answers the host's
"readBlobChunk" requests with "BNVQ" frames from the blobs it holds; the ways a page can fail
that exchange (a short chunk, no answer, a second read, a reconnect, a cancel) are played here.
"""
import asyncio
import itertools
import json
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import websockets

from host_harness import APP_ORIGIN, BUILD, SIGNER, gone, start_with_page, stop_host, wait_for

JSON_DECODER = "com.test.jsondecoder"
CONVERTER = "com.qvn.decoder.bmsapi"
PROGRAMS = {JSON_DECODER: os.path.join(BUILD, "tests", "plugins", "qvn_test_json_decoder"),
            CONVERTER: os.path.join(BUILD, "tests", "plugins", "qvn_test_converter")}
RANGE = 2 * 1024 * 1024
CHUNK = 1024 * 1024
MISMATCH = "input stream length mismatch or timeout"
REQUEST_IDS = itertools.count(1)  # unique across page connections: a reply may reach a later one


def sign(*args):
    return subprocess.run([SIGNER, *args], capture_output=True, text=True, check=True).stdout.strip()


def make_package(folder, plugin_id):
    os.makedirs(os.path.join(folder, "bin"))
    shutil.copy2(PROGRAMS[plugin_id], os.path.join(folder, "bin", "decoder"))
    manifest = {"id": plugin_id, "name": "Test decoder", "version": "1.0.0", "minAppVersion": "0.0.0",
                "runtime": "native", "entry": "bin/decoder", "sandbox": "process", "extensions": [],
                "capabilities": ["decode"], "platforms": ["linux"],
                "launch": {"linux": {"decode": {"executable": "bin/decoder", "transport": "stdio"}}}}
    with open(os.path.join(folder, "plugin.json"), "w") as f:
        json.dump(manifest, f)
    return json.loads(sign("package", folder))


class Blob:
    """Bytes the page holds and how it answers the host's chunk requests for them:
    "answer", "short" (one byte less than asked), "silent" (never), "reconnect" (closes the
    connection at the second request) or "cancel" (cancels its decode at the second request)."""

    def __init__(self, data, mode="answer"):
        self.data = data
        self.mode = mode


class Page:
    """One page connection: replies by id, other texts as events, "KNVQ" frames, and the order in
    which replies and frames arrived; chunk requests are answered from the blobs."""

    def __init__(self, ws, blobs):
        self.ws = ws
        self.blobs = blobs
        self.replies = {}
        self.events = []
        self.frames = {}  # requestId -> frame bytes
        self.arrivals = []  # ("reply", id) and ("frame", requestId) in arrival order
        self.chunk_requests = []
        self.changed = asyncio.Event()
        self.reader = asyncio.ensure_future(self.read())

    async def read(self):
        try:
            async for message in self.ws:
                if isinstance(message, bytes):
                    if message[:4] == b"KNVQ":
                        request_id = struct.unpack_from("<I", message, 4)[0]
                        self.frames[request_id] = message
                        self.arrivals.append(("frame", request_id))
                else:
                    text = json.loads(message)
                    if text.get("type") == "readBlobChunk":
                        await self.answer_chunk(text)
                    elif "id" in text and "type" not in text:
                        self.replies[text["id"]] = text
                        self.arrivals.append(("reply", text["id"]))
                    else:
                        self.events.append(text)
                self.changed.set()
        except websockets.ConnectionClosed:
            pass
        self.changed.set()

    async def answer_chunk(self, text):
        self.chunk_requests.append(text)
        blob = self.blobs[text["blobId"]]
        if blob.mode == "silent":
            return
        if blob.mode == "reconnect" and text["reqId"] == 2:
            await self.ws.close()
            return
        if blob.mode == "cancel" and text["reqId"] == 2:
            await self.send("cancelNativePluginDecode", {"decodeId": text["decodeId"]})
            return
        chunk = blob.data[text["offset"]:text["offset"] + text["length"]]
        if blob.mode == "short":
            chunk = chunk[:-1]
        await self.ws.send(b"BNVQ" + struct.pack("<II", text["playerID"], text["reqId"]) + chunk)

    async def send(self, type_, payload):
        id_ = next(REQUEST_IDS)
        await self.ws.send(json.dumps({"id": id_, "type": type_, "payload": payload}))
        return id_

    async def until(self, predicate, timeout):
        end = time.monotonic() + timeout
        while not predicate():
            left = end - time.monotonic()
            assert left > 0, "timed out; events %r, chunk requests %r" % (self.events[-3:], self.chunk_requests[-3:])
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    async def reply(self, id_, timeout=30):
        await self.until(lambda: id_ in self.replies, timeout)
        return self.replies[id_]

    def send_burst(self, requests):
        """Sends every (type, payload) at once, in one write as masked frames, the way a page
        with many requests in flight has them queued; returns their ids in order."""
        ids, frames = [], b""
        for type_, payload in requests:
            ids.append(next(REQUEST_IDS))
            data = json.dumps({"id": ids[-1], "type": type_, "payload": payload}).encode()
            mask = os.urandom(4)
            head = bytes([0x81]) + (bytes([0x80 | len(data)]) if len(data) < 126 else
                                    bytes([0x80 | 126]) + struct.pack(">H", len(data)))
            frames += head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.ws.transport.write(frames)
        return ids

    async def request(self, type_, payload, timeout=30):
        return await self.reply(await self.send(type_, payload), timeout)

    async def close(self):
        await self.ws.close()
        self.reader.cancel()

    async def read_range(self, pack_id, offset, length, request_id):
        """One range: the text reply, then its frame right after it."""
        reply = await self.request("readNativePluginPack", {"packId": pack_id, "offset": offset,
                                                            "length": length, "requestId": request_id})
        if "error" in reply:
            return reply, None
        await self.until(lambda: request_id in self.frames, 30)
        at = self.arrivals.index(("reply", reply["id"]))
        assert self.arrivals[at + 1] == ("frame", request_id), self.arrivals[at:at + 3]
        return reply, self.frames.pop(request_id)


def plant_sdk(host):
    """What discovery finds in the host's data folder for the bmsapi kind; returns its folder."""
    sdk = os.path.join(host.env["XDG_DATA_HOME"], "BMSAPI")
    os.makedirs(sdk)
    for name in ("BMS2API.dll", "WinDarab.DSP.dll", "zlib64.dll"):
        open(os.path.join(sdk, name), "w").close()
    with open(os.path.join(sdk, "version.txt"), "w") as f:
        f.write("7.1\n")
    return sdk


async def open_armed_page(test, port, page_values, stages, blobs=None):
    """A page connected to the host with the given start_with_page values that has staged each
    decoder of stages (plugin id -> staged package) and armed a decode token for it."""
    token, installation, session, _ = page_values
    ws = await websockets.connect("ws://127.0.0.1:%d/?token=%s" % (port, token), origin=APP_ORIGIN,
                                  max_size=None, open_timeout=10, ping_interval=None)
    page = Page(ws, blobs or {})
    revocations = await page.request("applyRpcRevocations", json.loads(sign("revocations", '{"rev": 1}')))
    test.assertEqual(revocations["data"], {"ok": True}, revocations)
    audience = "qvn-install:%s/%s" % (installation, session)
    for pid, stage in stages.items():
        staged = await page.request("stagePluginPackage", stage)
        test.assertEqual(staged.get("data", {}).get("ok"), True, staged)
        token = sign("cap", json.dumps({"sub": "user:u1/plugin:" + pid, "pkg": stage["packageSha256"],
                                        "cap": "decode", "aud": audience, "scope": ["decode.job:" + pid]}))
        armed = await page.request("armPluginRpc", {"pluginId": pid, "packageSha256": stage["packageSha256"],
                                                    "token": token})
        test.assertEqual(armed["data"], {"ok": True, "pluginId": pid}, armed)
    return page


class DecodeE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="qv-decode-")
        cls.stages = {pid: make_package(os.path.join(cls.scratch, pid), pid) for pid in PROGRAMS}
        cls.host, cls.port, cls.page_values = start_with_page("qv-decode-")
        cls.sdk = plant_sdk(cls.host)

    @classmethod
    def tearDownClass(cls):
        stop_host(cls.host, cls.scratch)

    def pack_folders(self):
        return sorted(n for n in os.listdir(self.host.root) if n.startswith("qvn-native-pack-"))

    def run_pages(self, body, blobs=None):
        """Runs body(open_page) where open_page() connects a page that has staged both decoders
        and armed a decode token for each; every page is closed at the end."""
        pages = []

        async def open_page():
            page = await open_armed_page(self, self.port, self.page_values, self.stages, blobs)
            pages.append(page)
            return page

        async def run():
            try:
                await body(open_page)
            finally:
                for page in pages:
                    await page.close()
        asyncio.run(run())

    def payload(self, plugin_id, settings=None, **extra):
        payload = {"pluginId": plugin_id, "packageSha256": self.stages[plugin_id]["packageSha256"],
                   "launch": {"executable": "bin/decoder", "transport": "stdio"},
                   "pluginSettings": settings or {}, "fileName": "lap.bmsbin"}
        payload.update(extra)
        return payload

    def decode(self, page, payload, timeout=60):
        return page.request("decodeTelemetryPlugin", payload, timeout)

    async def read_pack(self, page, result):
        """The whole pack read back in 2 MiB ranges, request ids counting from 1."""
        data = bytearray()
        for n, offset in enumerate(range(0, result["size"], RANGE)):
            length = min(RANGE, result["size"] - offset)
            reply, frame = await page.read_range(result["packId"], offset, length, n + 1)
            self.assertEqual(reply["data"], {"offset": offset, "length": length, "requestId": n + 1})
            self.assertEqual(frame[:16], b"KNVQ" + struct.pack("<III", n + 1, length, 0))
            data += frame[16:]
        return bytes(data)

    def test_json_decode_answers_its_document(self):
        async def body(open_page):
            page = await open_page()
            for key, value, flag in (("b64", "MTIzNDU=", "hasB64"), ("path", "/nowhere/lap.bmsbin", "hasPath")):
                reply = await self.decode(page, self.payload(JSON_DECODER, **{key: value}))
                self.assertEqual(reply["data"]["ok"], True, reply)
                self.assertEqual(reply["data"]["provenance"], "verified")
                self.assertEqual((reply["data"]["libraryId"], reply["data"]["version"]), (self.sdk, "7.1"))
                result = reply["data"]["result"]
                self.assertEqual((result["op"], result["fileName"], result[flag], result["library"]),
                                 ("decode", "lap.bmsbin", True, self.sdk))
            # The JSON road reports no progress.
            self.assertEqual([e for e in page.events if e.get("type") == "plugin.decodeProgress"], [])
        self.run_pages(body)

    def test_converter_decode_from_a_path_is_read_back_in_ranges(self):
        source = os.path.join(self.scratch, "lap-source.bin")
        data = os.urandom(5 * 1024 * 1024 + 1000)
        with open(source, "wb") as f:
            f.write(data)
        lines = [{"phase": "decode", "ratio": 0.25, "lap": 3}, {"phase": "decode", "ratio": 0.5},
                 {"phase": "write", "ratio": 1}]

        async def body(open_page):
            page = await open_page()
            reply = await self.decode(page, self.payload(CONVERTER, {"echo": True, "progress": lines},
                                                         path=source, decodeId="from-path"))
            self.assertEqual(reply["data"]["ok"], True, reply)
            self.assertEqual((reply["data"]["libraryId"], reply["data"]["version"]), (self.sdk, "7.1"))
            result = reply["data"]["result"]
            self.assertEqual((result["format"], result["size"]), ("qvn-pack-v1", 8 + len(data)))
            folder = os.path.join(self.host.root, "qvn-native-pack-" + result["packId"])
            # The pack's folder is the user's alone, like the pack in it.
            self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
            self.assertEqual(os.stat(os.path.join(folder, "session.pack.bin")).st_mode & 0o777, 0o600)
            with open(os.path.join(folder, "session.pack.bin"), "rb") as f:
                on_disk = f.read()
            self.assertEqual(on_disk, b"QVNPAK01" + data)

            # Progress arrived before the reply, as the converter's ratios (a path is not rescaled).
            progress = [e for e in page.events if e.get("type") == "plugin.decodeProgress"]
            self.assertEqual([e["phase"] for e in progress], ["decode", "decode", "write"])
            for event, ratio in zip(progress, (0.25, 0.5, 0.99)):
                self.assertAlmostEqual(event["ratio"], ratio)
            self.assertEqual({(e["pluginId"], e["fileName"], e["decodeId"]) for e in progress},
                             {(CONVERTER, "lap.bmsbin", "from-path")})
            self.assertEqual(progress[0]["lap"], 3)

            self.assertEqual(await self.read_pack(page, result), on_disk)
            # The last byte alone, an empty read at the end; past the end is refused.
            _, frame = await page.read_range(result["packId"], len(on_disk) - 1, 1, 77)
            self.assertEqual(frame[16:], on_disk[-1:])
            _, frame = await page.read_range(result["packId"], len(on_disk), 0, 78)
            self.assertEqual(frame, b"KNVQ" + struct.pack("<III", 78, 0, 0))
            for offset, length, request_id in ((len(on_disk), 1, 79), (0, RANGE + 1, 80), (0, 1, 0), (0.5, 1, 81)):
                rejected, _ = await page.read_range(result["packId"], offset, length, request_id)
                self.assertEqual(rejected.get("error"), "native pack range rejected", (offset, length, request_id))

            touched = await page.request("touchNativePluginPack", {"packId": result["packId"]})
            self.assertEqual(touched["data"], {"ok": True})
            closed = await page.request("closeNativePluginPack", {"packId": result["packId"]})
            self.assertEqual(closed["data"], {"ok": True})
            self.assertFalse(os.path.exists(folder))
            again, _ = await page.read_range(result["packId"], 0, 1, 82)
            self.assertEqual(again.get("error"), "native pack is closed or expired")
            self.assertEqual(page.frames, {})  # no refused read sent a frame
        self.run_pages(body)

    def test_a_burst_of_range_reads_is_answered_whole_and_in_order(self):
        # Answers to requests that arrive together may wait in the socket for the rest of the
        # burst: every one of them must still come out, in order, each frame right after its
        # reply, whatever the burst ends with (a refused read, a whole range).
        source = os.path.join(self.scratch, "lap-burst.bin")
        data = os.urandom(3 * 1024 * 1024)
        with open(source, "wb") as f:
            f.write(data)
        small = 16 * 1024

        async def body(open_page):
            page = await open_page()
            reply = await self.decode(page, self.payload(CONVERTER, {"echo": True}, path=source, decodeId="burst"))
            self.assertEqual(reply["data"]["ok"], True, reply)
            pack_id, size = reply["data"]["result"]["packId"], reply["data"]["result"]["size"]
            on_disk = b"QVNPAK01" + data
            read = lambda offset, length, request_id: ("readNativePluginPack", {
                "packId": pack_id, "offset": offset, "length": length, "requestId": request_id})
            bursts = {
                "reads only": [read(n * small, small, 1000 + n) for n in range(64)],
                "a touch among them, a refused read last": [read(n * 7919, small, 2000 + n) for n in range(20)] + [
                    ("touchNativePluginPack", {"packId": pack_id})] + [read(size - 5, 5, 2100), read(size, 1, 2101)],
                "a whole range last": [read(small * n, small, 3000 + n) for n in range(8)] + [read(0, RANGE, 3100)],
            }
            for label, requests in bursts.items():
                ids = page.send_burst(requests)
                await page.until(lambda: ids[-1] in page.replies, 30)
                for id_, (type_, payload) in zip(ids, requests):
                    answer = page.replies[id_]
                    if type_ == "touchNativePluginPack":
                        self.assertEqual(answer["data"], {"ok": True}, label)
                        continue
                    offset, length, request_id = payload["offset"], payload["length"], payload["requestId"]
                    if offset + length > size:
                        self.assertEqual(answer.get("error"), "native pack range rejected", label)
                        continue
                    self.assertEqual(answer["data"], {"offset": offset, "length": length, "requestId": request_id})
                    await page.until(lambda: request_id in page.frames, 30)
                    at = page.arrivals.index(("reply", id_))
                    self.assertEqual(page.arrivals[at + 1], ("frame", request_id), label)
                    frame = page.frames.pop(request_id)
                    self.assertEqual(frame[:16], b"KNVQ" + struct.pack("<III", request_id, length, 0), label)
                    self.assertEqual(frame[16:], on_disk[offset:offset + length], (label, request_id))
            self.assertEqual(page.frames, {})
            await page.request("closeNativePluginPack", {"packId": pack_id})
        self.run_pages(body)

    def test_page_held_input_is_spooled_byte_for_byte(self):
        data = os.urandom(3 * CHUNK)
        blobs = {"lap-blob": Blob(data)}

        async def body(open_page):
            page = await open_page()
            payload = self.payload(CONVERTER, {"echo": True, "progress": [{"phase": "decode", "ratio": 0.5}]},
                                   decodeId="from-blob", inputBlob={"size": len(data), "blobId": "lap-blob"})
            reply = await self.decode(page, payload)
            self.assertEqual(reply["data"]["ok"], True, reply)
            result = reply["data"]["result"]
            # One chunk at a time, 1 MiB each, on a stream id of the decode-input range.
            requests = page.chunk_requests
            self.assertEqual([(r["offset"], r["length"], r["reqId"]) for r in requests],
                             [(0, CHUNK, 1), (CHUNK, CHUNK, 2), (2 * CHUNK, CHUNK, 3)])
            self.assertEqual({(r["playerID"] >= 0x80000000, r["blobId"], r["decodeId"]) for r in requests},
                             {(True, "lap-blob", "from-blob")})
            self.assertEqual(len({r["playerID"] for r in requests}), 1)
            # The converter echoed its stdin into the pack: the spool held exactly the blob.
            self.assertEqual(await self.read_pack(page, result), b"QVNPAK01" + data)
            # The transfer fills 0 to 0.3, the conversion 0.3 to 1.
            ratios = [(e["phase"], e["ratio"]) for e in page.events if e.get("type") == "plugin.decodeProgress"]
            self.assertEqual(ratios[0], ("transfer", 0))
            self.assertEqual([phase for phase, _ in ratios[-2:]], ["transfer", "decode"])
            self.assertAlmostEqual(ratios[-2][1], 0.3)
            self.assertAlmostEqual(ratios[-1][1], 0.65)
            await page.request("closeNativePluginPack", {"packId": result["packId"]})
        self.run_pages(body, blobs)

    def test_failed_transfers_leave_nothing_behind(self):
        data = os.urandom(3 * CHUNK + 5)
        blobs = {"short": Blob(data, "short"), "silent": Blob(data, "silent"), "reread": Blob(data),
                 "cancel": Blob(data, "cancel"), "reconnect": Blob(data, "reconnect")}

        def payload(blob_id):
            return self.payload(CONVERTER, decodeId="d-" + blob_id, inputBlob={"size": len(data), "blobId": blob_id})

        async def body(open_page):
            page = await open_page()
            before = self.pack_folders()
            cases = (("short", MISMATCH), ("cancel", "decoder cancelled"), ("silent", MISMATCH))
            for blob_id, error in cases:
                reply = await self.decode(page, payload(blob_id))
                self.assertEqual(reply["data"], {"ok": False, "fallback": True, "error": error}, blob_id)
                self.assertEqual(self.pack_folders(), before, blob_id)
            # Each failure ended its read at the chunk that failed.
            self.assertEqual([r["blobId"] for r in page.chunk_requests],
                             ["short", "cancel", "cancel", "silent"])

            # A blob is read once per page connection.
            first = await self.decode(page, payload("reread"))
            self.assertEqual(first["data"]["ok"], True, first)
            second = await self.decode(page, payload("reread"))
            self.assertEqual(second["data"]["error"], "input blob already consumed")

            # The page goes away at the second chunk: the decode ends cancelled and removes its
            # pack folder. Its answer has no page to go to (one connecting later may or may not
            # be there in time), so the host's log tells how it ended.
            ended = b"[plugin] launch rejected: decoder cancelled\n"
            seen = self.host.read_log().count(ended)
            kept = before + ["qvn-native-pack-" + first["data"]["result"]["packId"]]
            await page.send("decodeTelemetryPlugin", payload("reconnect"))
            await page.until(lambda: page.reader.done(), 30)
            self.assertEqual(len([r for r in page.chunk_requests if r["blobId"] == "reconnect"]), 2)
            self.assertTrue(wait_for(lambda: self.host.read_log().count(ended) > seen and self.pack_folders() == kept,
                                     30), self.pack_folders())
            page = await open_page()
            # A new connection may read the blobs of the last one again.
            blobs["reconnect"].mode = "answer"
            for blob_id in ("reread", "reconnect"):
                again = await self.decode(page, payload(blob_id))
                self.assertEqual(again["data"]["ok"], True, (blob_id, again))
                await page.request("closeNativePluginPack", {"packId": again["data"]["result"]["packId"]})
            await page.request("closeNativePluginPack", {"packId": first["data"]["result"]["packId"]})
            self.assertEqual(self.pack_folders(), before)
        self.run_pages(body, blobs)

    def test_cancels_before_and_during_the_run(self):
        async def body(open_page):
            page = await open_page()
            before = self.pack_folders()
            # Early: the cancel comes first and is applied when the decode registers.
            cancelled = await page.request("cancelNativePluginDecode", {"decodeId": "early"})
            self.assertEqual(cancelled["data"], {"ok": True})
            id_ = await page.send("decodeTelemetryPlugin", self.payload(CONVERTER, {"hang": True}, b64="MTIz",
                                                                        decodeId="early"))
            try:
                reply = await page.reply(id_, 30)
            finally:
                await page.send("cancelNativePluginDecode", {"decodeId": "early"})  # never leave it hanging
            self.assertEqual(reply["data"], {"ok": False, "fallback": True, "error": "decoder cancelled"})

            # During: the converter has reported progress and hangs until cancelled.
            settings = {"hang": True, "progress": [{"phase": "decode", "ratio": 0.1}]}
            id_ = await page.send("decodeTelemetryPlugin", self.payload(CONVERTER, settings, b64="MTIz",
                                                                        decodeId="running"))
            await page.until(lambda: any(e.get("decodeId") == "running" for e in page.events), 30)
            self.assertNotIn(id_, page.replies)
            await page.request("cancelNativePluginDecode", {"decodeId": "running"})
            reply = await page.reply(id_, 30)
            self.assertEqual(reply["data"], {"ok": False, "fallback": True, "error": "decoder cancelled"})
            self.assertEqual(self.pack_folders(), before)
        self.run_pages(body)

    def test_a_decoder_leaves_nothing_running(self):
        # Each decoder leaves a descendant in a session of its own, as a daemon would; the
        # decode's end is its run's end.
        async def body(open_page):
            page = await open_page()
            for plugin_id in (JSON_DECODER, CONVERTER):
                with self.subTest(plugin_id=plugin_id):
                    escapee = os.path.join(self.scratch, "escapee-%d" % time.monotonic_ns())
                    reply = await self.decode(page, self.payload(plugin_id, {"escapee": escapee}, b64="MTIz",
                                                                 decodeId="escapee-" + plugin_id))
                    self.assertEqual(reply["data"]["ok"], True, reply)
                    self.assertTrue(wait_for(lambda: os.path.exists(escapee), 10))
                    with open(escapee) as f:
                        pid = int(f.read())
                    self.assertTrue(wait_for(lambda: gone(pid), 2), "%s left %d running" % (plugin_id, pid))
                    if plugin_id == CONVERTER:
                        await page.request("closeNativePluginPack", {"packId": reply["data"]["result"]["packId"]})
        self.run_pages(body)

    def test_a_converter_ended_by_a_signal_reports_128_plus_the_signal(self):
        async def body(open_page):
            page = await open_page()
            for sig in (9, 15):
                reply = await self.decode(page, self.payload(CONVERTER, {"signal": sig}, b64="MTIz",
                                                             decodeId="signal-%d" % sig))
                self.assertEqual(reply["data"], {"ok": False, "fallback": True,
                                                 "error": "Native converter exited %d" % (128 + sig)})
        self.run_pages(body)

    def test_developer_mode_refusals(self):
        cases = (({"entryFiles": {"a.py": ""}}, "caller-supplied plugin code requires plugin developer mode"),
                 ({"entryName": None}, "caller-supplied plugin code requires plugin developer mode"),
                 ({"extraDir": "/tmp/sdk"}, "extraDir requires plugin developer mode"))

        async def body(open_page):
            page = await open_page()
            for pid in PROGRAMS:
                for extra, message in cases:
                    reply = await self.decode(page, self.payload(pid, b64="MTIz", decodeId="dev", **extra))
                    self.assertEqual(reply["data"], {"ok": False, "fallback": True, "error": message,
                                                     "code": "E_DEVELOPER_MODE_REQUIRED"}, (pid, extra))
            # An empty extraDir is no request for one.
            reply = await self.decode(page, self.payload(JSON_DECODER, b64="MTIz", extraDir=""))
            self.assertEqual(reply["data"]["ok"], True, reply)
        self.run_pages(body)


class DecodeKilled(unittest.TestCase):
    """A host killed in the middle of a converter decode leaves its pack folder in the temp folder;
    its next start deletes it, and never the pack folder of another, live, host of another data
    folder that shares that temp folder."""

    def setUp(self):
        scratch = tempfile.mkdtemp(prefix="qv-decode-kill-")
        self.addCleanup(shutil.rmtree, scratch, True)
        self.shared_tmp = os.path.join(scratch, "tmp")
        os.makedirs(self.shared_tmp)
        self.stage = make_package(os.path.join(scratch, "converter"), CONVERTER)

    def start(self, prefix, data_folder_name="data"):
        """A host with its page, on the shared temp folder, whose data folder has the given name."""
        def prepare(host):
            host.env["TMPDIR"] = self.shared_tmp
            host.env["XDG_DATA_HOME"] = os.path.join(host.root, data_folder_name)
            plant_sdk(host)
        host, port, page_values = start_with_page(prefix, prepare=prepare)
        self.addCleanup(host.remove)
        return host, port, page_values

    def payload(self, settings, decode_id):
        return {"pluginId": CONVERTER, "packageSha256": self.stage["packageSha256"],
                "launch": {"executable": "bin/decoder", "transport": "stdio"}, "pluginSettings": settings,
                "fileName": "lap.bmsbin", "b64": "MTIz", "decodeId": decode_id}

    async def armed_page(self, port, page_values):
        return await open_armed_page(self, port, page_values, {CONVERTER: self.stage})

    async def kill_during_a_decode(self, host, port, page_values):
        """Starts a converter decode that never ends and kills the host once it has begun."""
        page = await self.armed_page(port, page_values)
        await page.send("decodeTelemetryPlugin",
                        self.payload({"hang": True, "size": 1 << 20, "progress": [{"phase": "decode", "ratio": 0.1}]},
                                     "killed"))
        await page.until(lambda: any(e.get("decodeId") == "killed" for e in page.events), 30)
        self.assertEqual(host.stop(signal.SIGKILL), -signal.SIGKILL)
        await page.close()

    def pack_folders(self):
        return sorted(n for n in os.listdir(self.shared_tmp) if n.startswith("qvn-native-pack-"))

    def restart_and_see_it_swept(self, host, folder):
        os.remove(host.log)
        host.start()
        host.bridge_port()
        self.assertNotIn(folder, self.pack_folders(), host.read_log().decode(errors="replace"))
        self.assertIn(("[plugin] removed the pack folder of an ended run: %s\n"
                       % os.path.join(self.shared_tmp, folder)).encode(errors="surrogateescape"), host.read_log())

    def test_the_next_start_deletes_a_killed_decode_s_pack_folder_only(self):
        live, live_port, live_values = self.start("qv-decode-live-")
        killed, killed_port, killed_values = self.start("qv-decode-killed-")

        async def decode_in_both():
            page = await self.armed_page(live_port, live_values)
            reply = await page.request("decodeTelemetryPlugin", self.payload({"size": 4096}, "live"), 60)
            self.assertEqual(reply["data"]["ok"], True, reply)
            await page.close()
            await self.kill_during_a_decode(killed, killed_port, killed_values)
            return reply["data"]["result"]["packId"]
        live_pack = asyncio.run(decode_in_both())
        live_folder = "qvn-native-pack-" + live_pack
        self.assertEqual(len(self.pack_folders()), 2, self.pack_folders())
        killed_folder = next(n for n in self.pack_folders() if n != live_folder)
        self.assertTrue(os.path.exists(os.path.join(self.shared_tmp, killed_folder, "session.pack.bin")))

        self.restart_and_see_it_swept(killed, killed_folder)
        self.assertEqual(self.pack_folders(), [live_folder])

        async def read_live_pack():
            page = await self.armed_page(live_port, live_values)
            reply, frame = await page.read_range(live_pack, 0, 8, 1)
            await page.close()
            return frame
        self.assertEqual(asyncio.run(read_live_pack())[16:], b"QVNPAK01")
        self.assertEqual(killed.stop(), 0)
        self.assertEqual(live.stop(), 0)

    def test_a_data_folder_named_with_a_space_and_a_byte_that_is_not_utf8_still_gets_its_folder_swept(self):
        # "\udcff" is the byte 0xff in a file name, which no UTF-8 text holds.
        host, port, page_values = self.start("qv-decode-bytes-", data_folder_name="data folder \udcff")
        asyncio.run(self.kill_during_a_decode(host, port, page_values))
        self.assertEqual(len(self.pack_folders()), 1, self.pack_folders())
        folder = self.pack_folders()[0]

        self.restart_and_see_it_swept(host, folder)
        self.assertEqual(self.pack_folders(), [])
        self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
