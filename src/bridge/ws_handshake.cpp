/*
 * Turns the raw texts of a WebSocket upgrade into checks and replies. ParseWsUpgradeRequest splits
 * the request line and reads Host and Origin through FindHttpHeader. CheckWsUpgradeRequest then
 * sorts the request into one of three kinds, or rejects it with a reason to log: a page with its
 * token in the path, a page that must still send a hello, or an Origin-less plugin.
 * WsHandshakeResponse answers an accepted request, and RefuseWsUpgradeResponse is the client's
 * check of a server's answer.
 */
#include "bridge/ws_handshake.h"

#include <strings.h>

#include <cstring>

#include "base/constants.h"
#include "base/base64.h"
#include "bridge/sha1.h"

namespace {

// Where the value of the first "name:" line starts (any letter case), or npos; *lineEnd gets
// the end of that line.
size_t FindHeaderValue(const std::string& buffer, const std::string& name, size_t* lineEnd) {
  size_t start = 0;
  while (start < buffer.size()) {
    size_t end = buffer.find("\r\n", start);
    if (end == std::string::npos) end = buffer.size();
    // The length test keeps the ':' index inside the line. With name "Host", the line "Host:x" (6
    // > 4) is checked at index 4, while a bare "Host" line is skipped. Only line starts match, so
    // "X-Host:" never counts as "Host".
    if (end - start > name.size() && strncasecmp(buffer.data() + start, name.c_str(), name.size()) == 0 &&
        buffer[start + name.size()] == ':') {
      *lineEnd = end;
      return start + name.size() + 1;
    }
    // A last line without CRLF sets end to size, so start becomes size + 2 and the loop ends.
    start = end + 2;
  }
  return std::string::npos;
}

bool HasHttpHeader(const std::string& buffer, const char* name) {
  size_t end = 0;
  return FindHeaderValue(buffer, name, &end) != std::string::npos;
}

}  // namespace

std::string FindHttpHeader(const std::string& buffer, const std::string& name) {
  size_t end = 0;
  size_t v = FindHeaderValue(buffer, name, &end);
  if (v == std::string::npos) return {};
  while (v < end && buffer[v] == ' ') ++v;
  return buffer.substr(v, end - v);
}

bool ParseWsUpgradeRequest(const std::string& buffer, WsUpgradeRequest* request) {
  // Without any CRLF, npos makes the whole buffer the request line.
  size_t lineEnd = buffer.find("\r\n");
  const std::string line = buffer.substr(0, lineEnd);
  size_t first = line.find(' ');
  if (first == std::string::npos) return false;
  size_t second = line.find(' ', first + 1);
  if (second == std::string::npos) return false;
  request->method = line.substr(0, first);
  request->path = line.substr(first + 1, second - first - 1);
  request->host = FindHttpHeader(buffer, "Host");
  request->origin = FindHttpHeader(buffer, "Origin");
  // An "Origin:" line with an empty value still counts as present, so it goes through the origin
  // check rather than the plugin path.
  request->hasOrigin = HasHttpHeader(buffer, "Origin");
  return true;
}

bool TokenEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are ORed together, so the loop's time depends only on the length and not on where
  // the bytes differ.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

WsConnectionKind CheckWsUpgradeRequest(const WsUpgradeRequest& request, const std::string& token, uint16_t port,
                                       std::string* reason) {
  auto reject = [&](const char* why) {
    *reason = why;
    return WsConnectionKind::Rejected;
  };
  if (token.empty()) return reject("server has no token");
  if (request.method != "GET") return reject("method");
  if (request.host != "127.0.0.1:" + std::to_string(port)) return reject("host");
  const bool plainPath = request.path == "/" || request.path == "/?protocol=2";
  if (request.hasOrigin) {
    if (request.origin != kAppOrigin) return reject("origin");
    if (plainPath) return WsConnectionKind::UiNeedsHello;
    static const std::string kTokenPrefix = "/?token=";
    // Everything after the prefix is compared as the token, so "/?token=abc&x=1" fails against
    // "abc".
    if (request.path.compare(0, kTokenPrefix.size(), kTokenPrefix) == 0 &&
        TokenEquals(request.path.substr(kTokenPrefix.size()), token)) {
      return WsConnectionKind::UiWithToken;
    }
    return reject("token");
  }
  if (plainPath) return WsConnectionKind::Plugin;
  return reject("origin");
}

std::string WsAcceptKey(const std::string& clientKey) {
  const std::string text = clientKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  auto digest = Sha1(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return Base64Encode(digest.data(), digest.size());
}

namespace {

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

std::string TrimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The header's value is a comma-separated list holding token (any letter case).
bool ListHoldsToken(const std::string& list, const char* token) {
  size_t start = 0;
  // Using <= also checks the piece after a trailing comma. For example, "keep-alive, Upgrade"
  // yields "keep-alive" and then " Upgrade", which trims to a match.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (EqualsIgnoringCase(TrimBlanks(list.substr(start, end - start)), token)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string RefuseWsUpgradeResponse(const std::string& head, const std::string& clientKey) {
  // The trailing space is part of the 13 bytes, so "HTTP/1.1 1010" is refused.
  if (head.compare(0, 13, "HTTP/1.1 101 ") != 0) return "status";
  if (!EqualsIgnoringCase(TrimBlanks(FindHttpHeader(head, "Upgrade")), "websocket")) return "upgrade";
  if (!ListHoldsToken(FindHttpHeader(head, "Connection"), "upgrade")) return "connection";
  if (TrimBlanks(FindHttpHeader(head, "Sec-WebSocket-Accept")) != WsAcceptKey(clientKey)) return "accept";
  // Nothing was offered, so any selection is one the client cannot speak.
  if (HasHttpHeader(head, "Sec-WebSocket-Extensions")) return "extension";
  if (HasHttpHeader(head, "Sec-WebSocket-Protocol")) return "subprotocol";
  return "";
}

std::string WsHandshakeResponse(const std::string& clientKey) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         WsAcceptKey(clientKey) + "\r\n\r\n";
}
