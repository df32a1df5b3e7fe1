"""The page's side of the bridge on a plain socket, read by a thread the test can hold: what a
renderer that is busy or frozen does to the host is that it stops reading its connection. Every
"rt.batch" frame is recorded with the time it was read; replies are kept by id; other texts and
binary frames are counted."""
import json
import os
import socket
import struct
import threading
import time

from host_harness import APP_ORIGIN


def masked_text_frame(text):
    """A client's text frame (masked, as a client must send it)."""
    return masked_frame(0x1, text.encode())


def masked_frame(opcode, data):
    mask = os.urandom(4)
    if len(data) < 126:
        header = struct.pack("!BB", 0x80 | opcode, 0x80 | len(data))
    elif len(data) < 65536:
        header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, len(data))
    else:
        header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, len(data))
    # Masking whole integers at a time: a frame of megabytes masked a byte at a time takes seconds.
    repeated = (mask * (len(data) // 4 + 1))[:len(data)]
    masked = (int.from_bytes(data, "little") ^ int.from_bytes(repeated, "little")).to_bytes(len(data), "little")
    return header + mask + masked


def read_frame(take):
    """(opcode, payload) of the next server frame; take(n) returns the next n bytes."""
    b0, b1 = take(2)
    length = b1 & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", take(2))
    elif length == 127:
        (length,) = struct.unpack("!Q", take(8))
    return b0 & 0x0F, take(length)


class RawPage:
    def __init__(self, port, token, sock=None):
        self.sock = sock or socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.settimeout(10)
        self.sock.sendall((
            "GET /?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
            % (token, port, APP_ORIGIN)).encode())
        buffer = b""
        while b"\r\n\r\n" not in buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("handshake: connection closed")
            buffer += chunk
        head, self.buffer = buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(head.decode(errors="replace"))
        self.lock = threading.Condition()
        self.frames = []  # (read at, frame) of every "rt.batch", in the order read
        self.replies = {}
        self.binary = 0
        self.closed = False
        self.gate = threading.Condition()
        self.allowance = None  # bytes the page may still read while held; None: not held
        self.next_id = 0
        self.send_lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def hold(self):
        """The page stops reading its socket (what the host sent stays unread)."""
        with self.gate:
            self.allowance = 0

    def read_piece(self, size):
        """While held, the page reads one piece of at most size bytes."""
        with self.gate:
            if self.allowance is not None:
                self.allowance += size
                self.gate.notify_all()

    def resume(self):
        with self.gate:
            self.allowance = None
            self.gate.notify_all()

    def _take(self, n):
        while len(self.buffer) < n:
            with self.gate:
                self.gate.wait_for(lambda: self.allowance != 0)
                size = 65536 if self.allowance is None else min(self.allowance, 65536)
            try:
                chunk = self.sock.recv(size)
            except socket.timeout:
                continue
            with self.gate:
                if self.allowance is not None:
                    self.allowance = max(0, self.allowance - len(chunk))
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _read(self):
        try:
            while True:
                opcode, payload = read_frame(self._take)
                if opcode == 8:
                    break
                if opcode == 2:
                    with self.lock:
                        self.binary += 1
                    continue
                if opcode != 1:
                    continue
                message = json.loads(payload)
                now = time.monotonic()
                with self.lock:
                    if message.get("type") == "rt.batch":
                        self.frames.extend((now, f) for f in message["frames"])
                    elif "id" in message:
                        self.replies[message["id"]] = message
                    self.lock.notify_all()
        except (ConnectionError, OSError, ValueError):
            pass
        with self.lock:
            self.closed = True
            self.lock.notify_all()

    def send(self, value):
        with self.send_lock:
            self.sock.sendall(masked_text_frame(json.dumps(value)))

    def send_binary(self, data):
        with self.send_lock:
            self.sock.sendall(masked_frame(0x2, data))

    def request(self, type_, payload, timeout=30):
        with self.lock:
            self.next_id += 1
            id_ = self.next_id
        self.send({"id": id_, "type": type_, "payload": payload})
        with self.lock:
            if not self.lock.wait_for(lambda: id_ in self.replies or self.closed, timeout) or id_ not in self.replies:
                raise AssertionError("no reply to %s" % type_)
            return self.replies.pop(id_)

    def until(self, predicate, timeout=30):
        """Whether predicate() (called under the page's lock) comes to hold within timeout."""
        with self.lock:
            return self.lock.wait_for(predicate, timeout)

    def seqs(self, source):
        with self.lock:
            return [f["seq"] for _, f in self.frames if f.get("source") == source]

    def close(self):
        self.resume()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(10)
        self.sock.close()


def order_faults(frames, source):
    """Where the page's frames of one source break the order and coverage it must see: every seq
    arrives above the last one, and every seq from the first to the last arrives or lies inside a
    gap notice of a frame that arrived."""
    seqs = [f["seq"] for f in frames if f.get("source") == source]
    faults = []
    backwards = [(a, b) for a, b in zip(seqs, seqs[1:]) if b <= a]
    if backwards:
        faults.append("%s: %d frames arrived after a higher seq, first %r" % (source, len(backwards), backwards[:5]))
    if not seqs:
        return faults
    seen = set(seqs)
    for f in frames:
        gap = f.get("gap") if f.get("source") == source else None
        if gap:
            seen.update(range(gap["fromSeq"], gap["toSeq"] + 1))
    missing = [s for s in range(min(seqs), max(seqs) + 1) if s not in seen]
    if missing:
        faults.append("%s: %d seqs neither arrived nor declared in a gap, first %r" % (source, len(missing), missing[:5]))
    return faults
