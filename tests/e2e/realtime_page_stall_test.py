"""A page that stops reading does not slow the sources or the LAN viewers. The host runs in a
network namespace with remote access on; a signed stdio plugin publishes at 1 kHz; a LAN viewer
across a veth pair watches it at 20 messages a second; the page (a plain socket) stops reading for
40 s, draining one piece now and then as a frozen renderer's connection does, so that the host
never waits past its send time-out. The publisher's accepted rate and the viewer's message rate
during the stall are compared with the same run before it; afterwards every seq of the source
reached the page in order or lies inside a gap declared to it. Finally the page stops reading
altogether and the host drops it once its send time-out passes. Every address belongs to
namespaces this test made."""
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_harness import start_with_page, wait_for  # noqa: E402
from netns_lab import REMOTE_PORT, Lab, entered, main, report, run_inside, write_settings  # noqa: E402
from plugin_process_test import PLUGIN, make_package, sign  # noqa: E402
from raw_page import RawPage, masked_text_frame, order_faults, read_frame  # noqa: E402
from realtime_page_order_test import start_source  # noqa: E402

VIEWER_ADDRESS = "10.0.1.1"
RATE_HZ = 1000
# Each frame's size: the source sends about a megabyte a second, so the socket's own buffers
# fill within seconds of the page's stall.
PAD_BYTES = 1000
BEFORE_S = 10
STALL_S = 40
# While held, the page reads one piece of this size this often: far less than the source sends,
# and often enough that no send of the host waits for as long as its send time-out.
TRICKLE_BYTES = 65536
TRICKLE_EVERY_S = 1.0
# The page's receive buffer, kept small: the kernel would otherwise take megabytes on the page's
# behalf before the host ever saw that it was not read.
PAGE_RECEIVE_BUFFER = 65536
# Rates during the stall against the same run before it. The publisher is paced, so a host that
# never makes it wait for the page keeps its rate whole; what a loaded machine takes off that
# stays within the margin. The viewer's rate counts a few messages a second, so one message more
# or less moves it further: its bound is generous, still far above what a viewer behind a
# stalled page reaches.
MIN_PUBLISHER_RATIO = 0.95
MIN_VIEWER_RATIO = 0.6
# Longer than the host's send time-out (5 s) after the socket's buffers have filled.
DROP_WAIT_S = 20


class RawViewer:
    """A LAN viewer on a plain socket: the time and seq of every frame it was sent."""

    def __init__(self, host_address, token, local_address=VIEWER_ADDRESS):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.bind((local_address, 0))
        self.sock.connect((host_address, REMOTE_PORT))
        self.sock.sendall(("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (host_address, REMOTE_PORT)).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.sock.recv(4096)
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head
        self.send({"type": "hello", "payload": {"protocol": 2, "role": "viewer", "token": token}})
        reply = json.loads(self.text())
        assert reply.get("type") == "hello-ok", reply
        self.lock = threading.Lock()
        self.frames = []  # (time, seq)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def send(self, value):
        self.sock.sendall(masked_text_frame(json.dumps(value)))

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def text(self):
        return read_frame(self._take)[1].decode()

    def _read(self):
        self.sock.settimeout(None)
        try:
            while True:
                message = json.loads(self.text())
                if message.get("type") == "rt.batch":
                    now = time.monotonic()
                    with self.lock:
                        self.frames.extend((now, f["seq"]) for f in message["frames"])
        except (ConnectionError, OSError, ValueError):
            pass

    def between(self, start, end):
        with self.lock:
            return [(t, s) for t, s in self.frames if start <= t < end]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(10)
        self.sock.close()


def rates(viewer, start, end):
    """(accepted publishes a second, viewer messages a second) over [start, end): the source's seq
    counts its accepted publishes, and the viewer is sent the newest of them as they come."""
    frames = viewer.between(start, end)
    if len(frames) < 2:
        return 0.0, 0.0
    seconds = end - start
    return (frames[-1][1] - frames[0][1]) / (frames[-1][0] - frames[0][0]), len(frames) / seconds


def trickle(page, until):
    """Holds the page, letting it read one piece every TRICKLE_EVERY_S until the time given."""
    page.hold()
    while time.monotonic() < until:
        time.sleep(min(TRICKLE_EVERY_S, max(0.0, until - time.monotonic())))
        page.read_piece(TRICKLE_BYTES)


def inside():
    lab = Lab()
    scratch = tempfile.mkdtemp(prefix="qv-rt-stall-")
    failures = []
    host = None
    page = viewer = None

    def expect(condition, what):
        if not condition:
            failures.append(what)

    try:
        stage = make_package(os.path.join(scratch, "pkg"))
        enter, ns, address = lab.add_host_namespace(1, [VIEWER_ADDRESS])
        host, port, (token, installation, session, _) = start_with_page(
            "qv-rt-stall-", prepare=lambda h: write_settings(h, {"enabled": True, "port": REMOTE_PORT, "v": 1}),
            wrapper=enter, network=lambda: entered(ns))
        with entered(ns):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, PAGE_RECEIVE_BUFFER)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", port))
        page = RawPage(port, token, sock)
        revocations = page.request("applyRpcRevocations", json.loads(sign("revocations", '{"rev": 1}')))
        assert revocations.get("data") == {"ok": True}, revocations
        audience = "qvn-install:%s/%s" % (installation, session)
        total = RATE_HZ * (BEFORE_S + STALL_S + 30)
        started = start_source(page, stage, audience, {"publish": total, "declare": True, "hz": RATE_HZ,
                                                       "pad": PAD_BYTES, "hang": True})
        assert started.get("data", {}).get("provenance") == "verified", started
        source = PLUGIN + "@" + stage["packageSha256"]
        view_token = sign("view", json.dumps({"sub": "user:viewer", "name": "viewer", "aud": audience}))
        viewer = RawViewer(address, view_token)
        viewer.send({"type": "live.subscribe", "payload": {"maxHz": 20}})
        assert wait_for(lambda: viewer.between(0, time.monotonic() + 1), 20), "the viewer gets frames"

        start = time.monotonic()
        time.sleep(BEFORE_S)
        held = time.monotonic()
        trickle(page, held + STALL_S)
        resumed = time.monotonic()
        page.resume()

        before = rates(viewer, start, held)
        during = rates(viewer, held, resumed)
        print("accepted/s before %.0f during %.0f; viewer messages/s before %.1f during %.1f"
              % (before[0], during[0], before[1], during[1]))
        expect(during[0] >= MIN_PUBLISHER_RATIO * before[0],
               "the publisher's accepted rate held while the page was not read: %.0f/s against %.0f/s before"
               % (during[0], before[0]))
        expect(during[1] >= MIN_VIEWER_RATIO * before[1],
               "the viewer's message rate held while the page was not read: %.1f/s against %.1f/s before"
               % (during[1], before[1]))

        # Afterwards the page catches up: every seq up to one published after the stall arrived in
        # order or inside a gap declared to it.
        wait_for(lambda: viewer.between(resumed + 1, time.monotonic() + 1), 10)
        newest = max([s for _, s in viewer.between(resumed, time.monotonic() + 1)] or [0])
        caught_up = page.until(lambda: any(f["seq"] >= newest for _, f in page.frames
                                           if f.get("source") == source), 30)
        expect(caught_up and newest > 0, "the page caught up with seq %d after the stall" % newest)
        with page.lock:
            frames = [f for _, f in page.frames]
        for fault in order_faults(frames, source):
            failures.append("page: " + fault)
        gaps = [f["gap"] for f in frames if f.get("source") == source and "gap" in f]
        print("page: %d frames, %d gaps declared" % (len(frames), len(gaps)))

        # A page that stops reading altogether is dropped once a send waits past the time-out:
        # when it reads again it finds the end of its connection after what was already sent.
        page.hold()
        time.sleep(DROP_WAIT_S)
        page.resume()
        expect(page.until(lambda: page.closed, 30), "the page that stopped reading was dropped")
    except (AssertionError, OSError) as e:
        failures.append("stopped: %r" % (e,))
    finally:
        for closable in (viewer, page):
            if closable:
                closable.close()
        if host:
            code = host.stop()
            if code != 0:
                failures.append("host exit code %s" % code)
            if failures:
                log = host.read_log().decode(errors="replace").splitlines()
                failures.append("log: %s" % "\n".join(log[-30:]))
            host.remove()
        lab.close()
        shutil.rmtree(scratch, ignore_errors=True)
    return report(failures)


class PageStall(unittest.TestCase):
    def test_a_page_that_stops_reading_slows_neither_the_source_nor_the_viewer(self):
        run_inside(self, __file__, timeout=300)


if __name__ == "__main__":
    main(inside)
