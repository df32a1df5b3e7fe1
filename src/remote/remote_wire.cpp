/*
 * Frames and unframes whole single-frame WebSocket messages over blocking sockets, reads headers
 * from the upgrade request, and loads and saves the remote settings file. Writers go through
 * WsWriteFrame, which builds the full frame with EncodeFrame before taking the optional writer
 * lock, so the lock covers only the send and the shutdown after a close. Readers call
 * WsReadMessage on one connection's buffer. TakeFrame peels complete frames off the front of that
 * buffer, control frames are answered in place, and new bytes are received only when no whole
 * frame is buffered.
 */
#include "remote/remote_wire.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "bridge/ws_frames.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/paths.h"

namespace remote {

namespace net = platform::net;

namespace {

constexpr uint8_t kOpText = 1, kOpClose = 8, kOpPing = 9, kOpPong = 10;
constexpr size_t kReceiveChunk = 4096;

// Negative times clamp to 0. For example, 1500 ms becomes tv_sec 1 and tv_usec 500000.
timeval ToTimeval(int32_t ms) {
  timeval tv{};
  if (ms < 0) ms = 0;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only name's length is compared case-insensitively, and a colon must follow at once, so
// "Origin-X:" does not match "Origin".
bool StartsWithHeaderName(const std::string& line, const std::string& name) {
  if (line.size() < name.size() + 1) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (Lower(line[i]) != Lower(name[i])) return false;
  }
  return line[name.size()] == ':';
}

// Calls fn for each line (split at CR LF; a last line without one too) until fn returns true.
template <typename Fn>
bool ForEachLine(const std::string& text, Fn fn) {
  // A trailing CR LF yields no empty last line, because the loop stops when start reaches the end.
  // An empty line in the middle is passed to fn as "".
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (fn(line)) return true;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return false;
}

}  // namespace

void SetSocketTimeouts(int fd, int32_t receiveMs, int32_t sendMs) {
  timeval rcv = ToTimeval(receiveMs);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
  // A negative sendMs leaves the send time-out as it was, which lets WsReadMessage retune only the
  // receive side.
  if (sendMs >= 0) {
    timeval snd = ToTimeval(sendMs);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
  }
}

std::string EncodeFrame(uint8_t opcode, const std::string& payload, bool mask) {
  if (payload.size() > kMaxFramePayload) return {};
  std::string frame;
  frame.reserve(payload.size() + 8);
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  const uint8_t maskBit = mask ? 0x80 : 0;
  // Lengths up to 125 fit in the 7-bit field. Larger ones use marker 126 and a 16-bit big-endian
  // length, so 300 becomes 0x7E 0x01 0x2C. The 64-bit form is never needed under kMaxFramePayload.
  // The reserve of 8 covers 2 header bytes, 2 extended-length bytes and 4 key bytes.
  if (payload.size() <= 125) {
    frame.push_back(static_cast<char>(maskBit | payload.size()));
  } else {
    frame.push_back(static_cast<char>(maskBit | 126));
    frame.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  }
  if (mask) frame.append(reinterpret_cast<const char*>(kClientMaskKey), 4);
  const size_t start = frame.size();
  frame += payload;
  if (mask) {
    // Payload byte i is XORed with key byte i % 4.
    for (size_t i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ kClientMaskKey[i % 4]);
  }
  return frame;
}

bool WsWriteFrame(int fd, uint8_t opcode, const std::string& payload, bool mask, std::mutex* writeLock) {
  if (payload.size() > kMaxFramePayload) return false;
  // Encoding happens outside the lock, so other writers wait only for the send itself.
  const std::string frame = EncodeFrame(opcode, payload, mask);
  std::unique_lock<std::mutex> lock;
  if (writeLock != nullptr) lock = std::unique_lock<std::mutex>(*writeLock);
  const bool sent = net::SendAll(fd, frame.data(), frame.size());
  // Nothing may follow a close frame, a second close included, whichever thread tries.
  if (opcode == kOpClose) net::ShutdownSend(fd);
  return sent;
}

namespace {

constexpr uint16_t kCloseProtocolError = 1002;

// Codes a close frame may carry: those defined for use on the wire, then the ranges for
// registered and private use (1005, 1006 and 1015 only ever stand for a missing frame or status).
bool IsSendableCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The answer to a peer's close frame: a close with the same status (none when it gave none), or
// with 1002 when what it gave is no status a close frame may carry.
void AnswerClose(int fd, const std::string& received, bool mask, std::mutex* writeLock) {
  std::string answer;
  // A 1-byte payload cannot hold a status. An empty payload leaves answer empty, so the reply is a
  // close frame without a status.
  if (received.size() == 1) {
    answer = WsClosePayload(kCloseProtocolError, "");
  } else if (received.size() >= 2) {
    // The status is big-endian, so bytes 0x03 0xE8 give 1000.
    const uint16_t code =
        static_cast<uint16_t>((static_cast<uint8_t>(received[0]) << 8) | static_cast<uint8_t>(received[1]));
    answer = WsClosePayload(IsSendableCloseCode(code) ? code : kCloseProtocolError, "");
  }
  WsWriteFrame(fd, kOpClose, answer, mask, writeLock);
}

}  // namespace

bool WsSendText(int fd, const std::string& text, bool mask, std::mutex* writeLock) {
  return WsWriteFrame(fd, kOpText, text, mask, writeLock);
}

bool WsSendClose(int fd, uint16_t code, const std::string& reason, std::mutex* writeLock) {
  return WsWriteFrame(fd, kOpClose, WsClosePayload(code, reason), false, writeLock);
}

FrameStatus TakeFrame(std::string& buffer, bool expectMasked, WireFrame* frame) {
  if (buffer.size() < 2) return FrameStatus::NeedMore;
  const uint8_t b0 = static_cast<uint8_t>(buffer[0]), b1 = static_cast<uint8_t>(buffer[1]);
  const size_t len7 = b1 & 0x7F;
  // Judged on the header alone, so a refused frame is refused before its payload arrives.
  if (len7 == 127) return FrameStatus::Error;
  const bool masked = (b1 & 0x80) != 0;
  // FIN must be set and the three reserved bits must be clear. A peer masking the wrong way is
  // refused before its payload arrives.
  if (masked != expectMasked || (b0 & 0x80) == 0 || (b0 & 0x70) != 0) return FrameStatus::Error;
  size_t header = 2;
  size_t length = len7;
  if (len7 == 126) {
    if (buffer.size() < 4) return FrameStatus::NeedMore;
    length = (static_cast<size_t>(static_cast<uint8_t>(buffer[2])) << 8) | static_cast<uint8_t>(buffer[3]);
    header = 4;
  }
  // The mask key sits right after the length fields, and the payload follows the key.
  const size_t keyAt = header;
  if (masked) header += 4;
  // A masked 5-byte payload has a header of 2 + 4 bytes and needs 11 buffered bytes before it is
  // taken.
  if (buffer.size() < header + length) return FrameStatus::NeedMore;
  frame->opcode = b0 & 0x0F;
  frame->payload.assign(buffer, header, length);
  if (masked) {
    for (size_t i = 0; i < length; ++i) {
      frame->payload[i] = static_cast<char>(frame->payload[i] ^ buffer[keyAt + i % 4]);
    }
  }
  // Bytes are erased only after the payload has been copied and unmasked from them. Any bytes of
  // the next frame stay at the front of the buffer.
  buffer.erase(0, header + length);
  return FrameStatus::Frame;
}

ReadResult WsReadMessage(int fd, std::string& buffer, std::string* text, bool expectMasked, std::mutex* writeLock) {
  return WsReadMessage(fd, buffer, text, expectMasked, writeLock, ReadLimits{});
}

ReadResult WsReadMessage(int fd, std::string& buffer, std::string* text, bool expectMasked, std::mutex* writeLock,
                         const ReadLimits& limits) {
  char chunk[kReceiveChunk];
  for (;;) {
    WireFrame frame;
    FrameStatus status = TakeFrame(buffer, expectMasked, &frame);
    if (status == FrameStatus::Error) return ReadResult::Closed;
    if (status == FrameStatus::Frame) {
      // The count is taken before the opcode is checked, so pings and pongs also show the peer is
      // alive.
      if (limits.frames) ++*limits.frames;
      if (frame.opcode == kOpText) {
        *text = std::move(frame.payload);
        return ReadResult::Message;
      }
      if (frame.opcode == kOpClose) {
        // Replies are masked exactly when the peer's frames are not, that is, when this side is
        // the client.
        AnswerClose(fd, frame.payload, !expectMasked, writeLock);
        return ReadResult::Closed;
      }
      if (frame.opcode == kOpPing) {
        if (!WsWriteFrame(fd, kOpPong, frame.payload, !expectMasked, writeLock)) return ReadResult::Closed;
      }
      // Pongs, binary frames and continuation frames are dropped, and the loop looks for the next
      // frame.
      continue;
    }
    if (limits.steadyMs) {
      // The deadline is checked each time more bytes are needed, so a peer trickling bytes cannot
      // stretch the read past it.
      const int64_t left = limits.deadlineMs - limits.steadyMs();
      if (left <= 0) return ReadResult::Timeout;
      // The 1 ms floor keeps the timeval from being zero, which SO_RCVTIMEO treats as no time-out
      // at all.
      SetSocketTimeouts(fd, static_cast<int32_t>(std::min<int64_t>(std::max(limits.receiveMs, 1), left)), -1);
    }
    ssize_t n = net::Receive(fd, chunk, sizeof chunk);
    if (n == 0) return ReadResult::Closed;
    // An expired receive time-out shows up as EAGAIN or EWOULDBLOCK. Any partial frame stays in
    // the buffer for the next call.
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReadResult::Timeout : ReadResult::Closed;
    buffer.append(chunk, static_cast<size_t>(n));
    // The limit leaves room for one largest frame (65535 payload bytes plus at most 8 header
    // bytes) and part of the next.
    if (buffer.size() > kReadBufferLimit) return ReadResult::Closed;
  }
}

bool WsSendPing(int fd, bool mask, std::mutex* writeLock) { return WsWriteFrame(fd, kOpPing, "", mask, writeLock); }

std::string FindHeaderValue(const std::string& request, const std::string& name) {
  std::string value;
  ForEachLine(request, [&](const std::string& line) {
    if (!StartsWithHeaderName(line, name)) return false;
    // The value begins after the name and its colon. Only spaces are skipped, not tabs.
    size_t at = name.size() + 1;
    while (at < line.size() && line[at] == ' ') ++at;
    value = line.substr(at);
    return true;
  });
  return value;
}

bool HasOriginHeader(const std::string& request) {
  return ForEachLine(request, [](const std::string& line) { return StartsWithHeaderName(line, "Origin"); });
}

std::string RemoteSettingsPath() {
  const std::string base = platform::LocalAppDataDir();
  if (base.empty()) return {};
  const std::string folder = platform::JoinPath(base, "Quorvane");
  platform::CreateDirectories(folder);
  return platform::JoinPath(folder, "remote-access.json");
}

RemoteSettings LoadRemoteSettings(const std::string& path) {
  RemoteSettings settings;
  std::string text;
  if (path.empty() || !platform::ReadFile(path, &text, 65536)) return settings;
  // Parsing without exceptions turns text that is not JSON into a discarded value, which then
  // fails is_object.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return settings;
  if (doc.contains("enabled")) {
    // A wrong type here returns before "port" is read, so the port stays 0.
    if (!doc["enabled"].is_boolean()) return settings;
    settings.enabled = doc["enabled"].get<bool>();
  }
  if (doc.contains("port")) {
    const nlohmann::json& port = doc["port"];
    if (!port.is_number_integer()) return settings;
    // A value outside int32 is as wrong as a value of the wrong type.
    if (port.is_number_unsigned() ? port.get<uint64_t>() > INT32_MAX
                                  : (port.get<int64_t>() < INT32_MIN || port.get<int64_t>() > INT32_MAX)) {
      return settings;
    }
    // The range check above makes this conversion exact. An unsigned value of at most INT32_MAX
    // also fits in int64.
    settings.port = static_cast<int32_t>(port.get<int64_t>());
  }
  return settings;
}

int SaveRemoteSettings(const std::string& path, bool enabled, int32_t port) {
  if (path.empty()) return 0;
  // nlohmann's default object keeps its keys sorted, so "enabled", "port" and "v" are written in
  // that order.
  const nlohmann::json doc = {{"v", 1}, {"enabled", enabled}, {"port", port}};
  int error = 0;
  if (platform::WriteFileAtomic(path, DumpCompact(doc), 0600, true, &error)) return 0;
  // EIO stands in when the write failed without reporting an errno.
  return error != 0 ? error : EIO;
}

}  // namespace remote
