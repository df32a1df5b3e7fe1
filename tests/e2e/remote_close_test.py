"""Closing handshakes on the remote side, from LAN addresses of network namespaces this test made.
The real remote port answers a viewer's close frame with a close frame carrying the same status
(raw viewers, and Debian's websockets library as an independent one). The outgoing viewer client,
pointed at a raw server on a LAN address of the test's own namespace, answers that server's close
frame with a masked close of the same status, and sends nothing at all, not even its hello with
the token, after a 101 answer that selects an extension or a subprotocol it never offered."""
import asyncio
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_harness import remove_all, start_with_page, wait_for  # noqa: E402
from netns_lab import REMOTE_PORT, Lab, admitted_viewer, entered, main, report, run_inside, write_settings  # noqa: E402
from plugin_process_test import sign  # noqa: E402
from raw_page import masked_frame  # noqa: E402
from remote_handshake_test import apply_revocations, masked_text  # noqa: E402
from remote_hosts_test import open_page  # noqa: E402
from remote_lan_test import handshake, receive  # noqa: E402

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frames_of(data):
    """Every whole frame in data as (opcode, payload), masked payloads unmasked."""
    frames = []
    while len(data) >= 2:
        length, at = data[1] & 0x7F, 2
        if length == 126:
            length, at = int.from_bytes(data[2:4], "big"), 4
        key = data[at:at + 4] if data[1] & 0x80 else None
        at += 4 if key else 0
        payload = data[at:at + length]
        if len(payload) < length:
            break
        frames.append((data[0] & 0x0F, bytes(b ^ key[i % 4] for i, b in enumerate(payload)) if key else payload))
        data = data[at + length:]
    return frames


def check_listener(address, viewers, audience, failures):
    def token(n):
        return sign("view", json.dumps({"sub": "user:closer-%d" % n, "name": "v", "aud": audience}))

    def hello(n):
        return masked_text(json.dumps({"type": "hello", "payload": {"protocol": 2, "role": "viewer",
                                                                    "token": token(n)}}))

    cases = [
        # (what, source, admitted first, the viewer's close payload, the answer's payload)
        ("normal closure", viewers[0], True, struct.pack(">H", 1000) + b"bye", struct.pack(">H", 1000)),
        ("an application's code", viewers[0], True, struct.pack(">H", 4000), struct.pack(">H", 4000)),
        ("no status", viewers[0], True, b"", b""),
        ("before the hello", viewers[1], False, struct.pack(">H", 1001), struct.pack(">H", 1001)),
    ]
    for n, (what, source, admit, payload, answer) in enumerate(cases):
        upgrade, s = handshake(source, address)
        try:
            if admit:
                s.sendall(hello(n))
                got = frames_of(receive(s, lambda d: frames_of(d)))
                if not got or json.loads(got[0][1]).get("type") != "hello-ok":
                    failures.append("%s: not admitted: %r" % (what, got))
                    continue
            s.sendall(masked_frame(8, payload))
            got = frames_of(receive(s))
        finally:
            s.close()
        if got != [(8, answer)]:
            failures.append("%s: the viewer's close is answered with %r, not with %r" % (what, got, [(8, answer)]))

    async def library_viewer():
        ws = await admitted_viewer(address, token(len(cases)))
        await ws.close()
        return ws.close_code
    code = asyncio.run(library_viewer())
    if code != 1000:
        failures.append("the websockets library saw close code %r, not 1000" % code)


class RawServer:
    """One connection at a time on a LAN address of the test's namespace: reads the upgrade
    request, answers 101 with the right accept key and the given extra headers, then does what
    the case asks and records every byte the client sent after its request."""

    def __init__(self, address):
        self.sock = socket.create_server((address, 0))
        self.sock.settimeout(30)
        self.port = self.sock.getsockname()[1]

    def serve(self, extra_headers, close_after_hello):
        result = {}

        def run():
            try:
                conn, _ = self.sock.accept()
            except OSError as e:
                result["error"] = repr(e)
                return
            with conn:
                conn.settimeout(10)
                head = receive(conn, lambda d: b"\r\n\r\n" in d)
                request, _, rest = head.partition(b"\r\n\r\n")
                key = [line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
                       if line.lower().startswith(b"sec-websocket-key:")][0]
                accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
                conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             b"Sec-WebSocket-Accept: " + accept + b"\r\n" + extra_headers + b"\r\n")
                if close_after_hello:
                    rest += receive(conn, lambda d: frames_of(rest + d))
                    conn.sendall(bytes([0x88, 12]) + struct.pack(">H", 1001) + b"going away")
                result["sent"] = rest + receive(conn)
        thread = threading.Thread(target=run)
        thread.start()
        return thread, result

    def close(self):
        self.sock.close()


async def check_client(b, server_address, failures):
    server = RawServer(server_address)
    page = await open_page(b["port"], b["page"][0])
    try:
        cases = [
            # (connection id, extra 101 headers, close after the hello, the frames the client sends)
            ("server-closes", b"", True, None),
            ("extension", b"Sec-WebSocket-Extensions: permessage-deflate\r\n", False, []),
            ("subprotocol", b"Sec-WebSocket-Protocol: qv.viewer\r\n", False, []),
        ]
        for connection, extra, close_after_hello, expected in cases:
            thread, result = server.serve(extra, close_after_hello)
            reply = await page.request("remote.connect", {"connectionId": connection, "token": "not.a.token",
                                                          "addr": ["%s:%d" % (server_address, server.port)]})
            if reply.get("data") != {"ok": True, "connectionId": connection}:
                failures.append("%s: connect refused: %r" % (connection, reply))
            await page.until(lambda events: any(e["connectionId"] == connection and e["state"] == "closed"
                                                for e in events if e.get("type") == "remote.connection"))
            thread.join(20)
            sent = frames_of(result.get("sent", b""))
            if expected is None:
                hello = sent[0] if sent else None
                if not hello or hello[0] != 1 or json.loads(hello[1]).get("type") != "hello":
                    failures.append("%s: the client did not say hello first: %r" % (connection, result))
                if sent[1:] != [(8, struct.pack(">H", 1001))]:
                    failures.append("%s: the server's close is answered with %r, not with a masked close 1001"
                                    % (connection, sent[1:]))
            elif result.get("sent") != b"":
                failures.append("%s: after a 101 that selects what was not offered the client sent %r"
                                % (connection, result))
    finally:
        await page.ws.close()
        server.close()


def inside():
    """The body, run as root of a fresh user and network namespace."""
    lab = Lab()
    started = []
    failures = []
    try:
        viewers = ["10.0.1.1", "10.0.1.2"]
        enter, ns, address = lab.add_host_namespace(1, viewers)
        a, a_port, a_page = start_with_page(
            "qv-remote-close-a-", prepare=lambda h: write_settings(h, {"enabled": True, "port": REMOTE_PORT, "v": 1}),
            wrapper=enter, network=lambda: entered(ns))
        started.append(a)
        token, installation, session, _ = a_page
        if not asyncio.run(apply_revocations(a_port, token, ns)):
            failures.append("the host took no revocation list")
        line = ("[remote] listening 0.0.0.0:%d\n" % REMOTE_PORT).encode()
        if not wait_for(lambda: line in a.read_log(), 30):
            failures.append("the host did not listen")
        else:
            check_listener(address, viewers, "qvn-install:%s/%s" % (installation, session), failures)

        server_address = lab.add_local_address(2)
        b, b_port, b_page = start_with_page("qv-remote-close-b-")
        started.append(b)
        asyncio.run(check_client({"port": b_port, "page": b_page}, server_address, failures))
        for host in started:
            code = host.stop()
            if code != 0:
                failures.append("host exit code %s" % code)
    finally:
        failures += remove_all(started)
        lab.close()
    return report(failures)


class RemoteClose(unittest.TestCase):
    def test_closes_and_unoffered_selections(self):
        run_inside(self, __file__)


if __name__ == "__main__":
    main(inside)
