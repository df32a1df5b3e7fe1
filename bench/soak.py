#!/usr/bin/python3
"""Soak: the built host driven the way a heavy user drives it, for a bounded time (20 minutes by
default; --minutes sets it), and its memory, descriptors and threads beside where they started.

The host runs in a network namespace with remote access on (the bench re-runs itself as root of a
fresh user and network namespace, as the remote tests do). For the whole run: a signed stdio
publisher at 1.5 kHz, restarted every 200 s; three LAN viewers across a veth pair, one of them
reading slowly and one reconnecting every minute; the page (a plain socket) reading everything.
Every cycle (a minute by default), through the page: a native player that plays for a few seconds
and is destroyed, a converter decode of a 5 MiB file read back in ranges and closed, a package
staging and a 2 s video export.

Printed: the host's resident and anonymous memory, open descriptors and threads at warm-up (after
the first cycle), after each later cycle (labelled with the minute it ended), at the end, and after
every session, player, plugin and viewer has closed. The goal: after closing, RSS within 32 MiB of
warm-up, descriptors and threads back to warm-up.

Usage (from the source folder, after a build):
  QV_BUILD_DIR=build/release bench/soak.py [--minutes N] [--cycle-seconds S] [--probe-trim]
--probe-trim then asks the host's allocator (through gdb) to return what it holds free and prints
the figures again: what stays resident is in use, what goes was freed memory the allocator kept.
Not run in CI."""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ["QV_BUILD_DIR"] = os.path.abspath(os.environ.get("QV_BUILD_DIR", os.path.join(HERE, "..", "build",
                                                                                         "release")))

from decode_test import CONVERTER, RANGE, plant_sdk, make_package as make_decoder_package  # noqa: E402
from export_test import anvq, fnvq, make_frame, sine  # noqa: E402
from host_harness import start_with_page  # noqa: E402
from netns_lab import REMOTE_PORT, Lab, entered, write_settings  # noqa: E402
from plugin_process_test import PLUGIN, make_package, sign  # noqa: E402
from raw_page import RawPage  # noqa: E402
from realtime_page_order_test import start_source  # noqa: E402
from realtime_page_stall_test import VIEWER_ADDRESS, RawViewer  # noqa: E402

PUBLISH_HZ = 1500
RESTART_PUBLISHER_S = 200
VIEWER_ADDRESSES = [VIEWER_ADDRESS, "10.0.1.2", "10.0.1.3"]


def figures(pid):
    """RSS and anonymous memory (MiB), open descriptors and threads of the process."""
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    return {"rss": int(status["VmRSS"][0]) / 1024, "anon": int(status["RssAnon"][0]) / 1024,
            "fds": len(os.listdir("/proc/%d/fd" % pid)), "threads": int(status["Threads"][0])}


def show(label, f, start=None):
    line = "%-12s RSS %7.1f MiB  anon %7.1f MiB  fds %4d  threads %4d" % (
        label, f["rss"], f["anon"], f["fds"], f["threads"])
    if start:
        line += "   (vs warm-up: RSS %+.1f MiB, anon %+.1f MiB, fds %+d, threads %+d)" % (
            f["rss"] - start["rss"], f["anon"] - start["anon"], f["fds"] - start["fds"],
            f["threads"] - start["threads"])
    print(line, flush=True)


class SlowViewer(RawViewer):
    """A viewer that reads a piece at a time with pauses: its queue in the host fills and merges."""

    def _take(self, n):
        time.sleep(0.02)
        return super()._take(n)


class Soak:
    def __init__(self, args, scratch):
        self.args = args
        self.scratch = scratch
        self.stop = threading.Event()
        self.failures = []

    def setup(self, lab):
        self.publisher = make_package(os.path.join(self.scratch, "pub"))
        self.decoder = make_decoder_package(os.path.join(self.scratch, "dec"), CONVERTER)
        enter, ns, self.address = lab.add_host_namespace(1, VIEWER_ADDRESSES)

        def prepare(host):
            write_settings(host, {"enabled": True, "port": REMOTE_PORT, "v": 1})
            plant_sdk(host)
        self.host, port, (token, installation, session, _) = start_with_page(
            "qv-soak-", prepare=prepare, wrapper=enter, network=lambda: entered(ns))
        with open("/proc/%d/comm" % self.host.proc.pid) as f:
            assert f.read().strip() == "quorvane", "the measured process is the host"
        self.audience = "qvn-install:%s/%s" % (installation, session)
        with entered(ns):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.page = RawPage(port, token, sock)
        self.request("applyRpcRevocations", json.loads(sign("revocations", '{"rev": 1}')))
        self.video = os.path.join(self.scratch, "video.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=640x480:rate=30:duration=20", "-c:v", "libx264", "-preset", "ultrafast",
                        "-pix_fmt", "yuv420p", self.video], check=True)
        self.lap = os.path.join(self.scratch, "lap.bin")
        with open(self.lap, "wb") as f:
            f.write(os.urandom(5 * 1024 * 1024))

    def request(self, type_, payload, timeout=60):
        reply = self.page.request(type_, payload, timeout)
        if "error" in reply:
            self.failures.append("%s: %r" % (type_, reply))
        return reply

    def start_publisher(self):
        started = start_source(self.page, self.publisher, self.audience,
                               {"publish": 10 ** 9, "declare": True, "hz": PUBLISH_HZ, "hang": True})
        if started.get("data", {}).get("provenance") != "verified":
            self.failures.append("publisher start: %r" % started)

    def view_token(self, name):
        return sign("view", json.dumps({"sub": "user:" + name, "name": name, "aud": self.audience}))

    def viewer(self, index, kind=RawViewer):
        """A subscribed viewer from an address of its own."""
        v = kind(self.address, self.view_token("viewer%d" % index), VIEWER_ADDRESSES[index])
        v.send({"type": "live.subscribe", "payload": {"maxHz": 20}})
        return v

    def cycle(self):
        # A player plays for a few seconds on the page's connection, then goes.
        created = self.request("createNativePlayer", {"playerID": 5, "path": self.video})
        if created.get("data", {}).get("success"):
            self.request("playerPlay", {"playerID": 5})
            time.sleep(3)
            self.request("destroyNativePlayer", {"playerID": 5})
        # A converter decode read back in ranges.
        sha = self.decoder["packageSha256"]
        self.request("stagePluginPackage", self.decoder)
        self.request("armPluginRpc", {"pluginId": CONVERTER, "packageSha256": sha, "token": sign(
            "cap", json.dumps({"sub": "user:u1/plugin:" + CONVERTER, "pkg": sha, "cap": "decode",
                               "aud": self.audience, "scope": ["decode.job:" + CONVERTER]}))})
        decoded = self.request("decodeTelemetryPlugin", {
            "pluginId": CONVERTER, "packageSha256": sha, "launch": {"executable": "bin/decoder", "transport": "stdio"},
            "pluginSettings": {"echo": True}, "fileName": "lap.bmsbin", "path": self.lap})
        result = decoded.get("data", {}).get("result")
        if result:
            for n, offset in enumerate(range(0, result["size"], RANGE)):
                self.request("readNativePluginPack", {"packId": result["packId"], "offset": offset,
                                                      "length": min(RANGE, result["size"] - offset),
                                                      "requestId": n + 1})
            self.request("closeNativePluginPack", {"packId": result["packId"]})
        # A staging.
        self.request("stagePluginPackage", self.publisher)
        # A 2 s export.
        path = os.path.join(self.scratch, "export.mp4")
        w, h, rate = 320, 240, 48000
        started = self.request("startNativeExport", {"outputPath": path, "width": w, "height": h,
                                                     "bitrate": 2000000, "audioChannels": 2,
                                                     "audioSampleRate": rate})
        if started.get("data", {}).get("status") == "started":
            for i in range(60):
                self.page.send_binary(fnvq(w, h, i * 1e6 / 30, make_frame(w, h, i)))
                self.page.send_binary(anvq(2, sine(1600, 2, rate, i * 1600)))
            self.request("finishNativeExport", {})

    def run(self):
        pid = self.host.proc.pid
        show("start", figures(pid))
        self.start_publisher()
        viewers = [self.viewer(0), self.viewer(1, SlowViewer), self.viewer(2)]
        began = time.monotonic()
        end = began + self.args.minutes * 60
        publisher_started = began
        reconnected = began
        warm = None
        cycles = 0
        while time.monotonic() < end:
            cycle_start = time.monotonic()
            self.cycle()
            cycles += 1
            if warm is None:
                warm = figures(pid)
                show("warm-up", warm)
            else:
                show("minute %.0f" % ((time.monotonic() - began) / 60), figures(pid), warm)
            now = time.monotonic()
            if now - publisher_started >= RESTART_PUBLISHER_S:
                self.request("stopRealtimePlugin", {"pluginId": PLUGIN})
                self.start_publisher()
                publisher_started = now
            if now - reconnected >= 60:
                viewers[2].close()
                viewers[2] = self.viewer(2)
                reconnected = now
            left = self.args.cycle_seconds - (time.monotonic() - cycle_start)
            if left > 0:
                time.sleep(min(left, max(0.0, end - time.monotonic())))
        final = figures(pid)
        show("end", final, warm)
        self.request("stopRealtimePlugin", {"pluginId": PLUGIN})
        for v in viewers:
            v.close()
        self.page.close()
        time.sleep(self.args.settle_seconds)
        closed = figures(pid)
        show("closed", closed, warm)
        if self.args.probe_trim:
            # What the allocator holds free: a leak stays resident through a trim, freed memory
            # the allocator kept does not.
            subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "call (int) malloc_trim(0)"],
                           capture_output=True, timeout=60)
            show("trimmed", figures(pid), warm)
        print("%d cycles in %.1f min; page got %d realtime frames" % (
            cycles, (time.monotonic() - began) / 60, len(self.page.frames)))
        goal = closed["rss"] - warm["rss"] <= 32 and closed["fds"] <= warm["fds"] and \
            closed["threads"] <= warm["threads"]
        print("goal (RSS within 32 MiB of warm-up, descriptors and threads back): %s" % ("met" if goal else "NOT met"))
        for failure in self.failures[:20]:
            print("request failed:", failure)


def inside(args):
    lab = Lab()
    scratch = tempfile.mkdtemp(prefix="qv-soak-")
    soak = Soak(args, scratch)
    try:
        soak.setup(lab)
        soak.run()
    finally:
        if getattr(soak, "host", None):
            print("host exit code", soak.host.stop())
            soak.host.remove()
        lab.close()
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=20)
    parser.add_argument("--cycle-seconds", type=float, default=60)
    parser.add_argument("--settle-seconds", type=float, default=10)
    parser.add_argument("--probe-trim", action="store_true",
                        help="after closing, have the host's allocator return its free memory (gdb)")
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    if args.inside:
        inside(args)
        return
    sys.exit(subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(__file__), "--inside"] + sys.argv[1:])
             .returncode)


if __name__ == "__main__":
    main()
