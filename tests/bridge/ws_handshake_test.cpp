/*
 * Tests both sides of the WebSocket upgrade. On the server side, ParseWsUpgradeRequest splits the
 * request line and headers, and CheckWsUpgradeRequest sorts the request as a plugin, a page that
 * still needs a hello, a page with a token, or a rejection with a one-word reason. On the client
 * side, RefuseWsUpgradeResponse judges the server's answer. The accept key, header lookup and
 * token comparison are tested too.
 */
#include "bridge/ws_handshake.h"

#include <gtest/gtest.h>

#include <string>

#include "base/constants.h"

namespace {

// Rejection cases change this token by one character to show that only an exact match passes.
const std::string kToken(64, 'c');
constexpr uint16_t kPort = 40123;

// The key header and the blank line that ends the head are appended, so each headers argument must
// end its lines with CRLF.
std::string Request(const std::string& requestLine, const std::string& headers) {
  return requestLine + "\r\n" + headers + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

const std::string kHost = "Host: 127.0.0.1:40123\r\n";
const std::string kAppOriginLine = std::string("Origin: ") + kAppOrigin + "\r\n";

struct Outcome {
  WsConnectionKind kind;
  std::string reason;
};

// Parsing must succeed before the check runs, so every case here is well formed and is refused by
// the check alone.
Outcome Check(const std::string& buffer, const std::string& token = kToken) {
  WsUpgradeRequest request;
  EXPECT_TRUE(ParseWsUpgradeRequest(buffer, &request));
  Outcome out;
  out.kind = CheckWsUpgradeRequest(request, token, kPort, &out.reason);
  return out;
}

TEST(WsHandshake, AcceptKeyOfTheProtocolExample) {
  EXPECT_EQ(WsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(WsHandshakeResponse("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

// With no Origin header a request is a plugin; with the app origin it is a page, and a page with a
// matching token skips the hello. A protocol=2 query changes neither kind.
TEST(WsHandshake, ConnectionKinds) {
  struct Case {
    const char* name;
    std::string buffer;
    WsConnectionKind kind;
  } cases[] = {
      {"plugin", Request("GET / HTTP/1.1", kHost), WsConnectionKind::Plugin},
      {"plugin with protocol", Request("GET /?protocol=2 HTTP/1.1", kHost), WsConnectionKind::Plugin},
      {"page", Request("GET / HTTP/1.1", kHost + kAppOriginLine), WsConnectionKind::UiNeedsHello},
      {"page with protocol", Request("GET /?protocol=2 HTTP/1.1", kHost + kAppOriginLine),
       WsConnectionKind::UiNeedsHello},
      {"page with token", Request("GET /?token=" + kToken + " HTTP/1.1", kHost + kAppOriginLine),
       WsConnectionKind::UiWithToken},
      {"header names in any case", Request("GET / HTTP/1.1", "hOsT: 127.0.0.1:40123\r\norigin:" +
                                                                 std::string(kAppOrigin) + "\r\n"),
       WsConnectionKind::UiNeedsHello},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.buffer).kind, c.kind) << c.name;
}

TEST(WsHandshake, RejectionReasons) {
  struct Case {
    std::string buffer;
    std::string token;
    const char* reason;
  } cases[] = {
      {Request("GET / HTTP/1.1", kHost), "", "server has no token"},
      {Request("POST / HTTP/1.1", kHost), kToken, "method"},
      {Request("get / HTTP/1.1", kHost), kToken, "method"},
      {Request("GET / HTTP/1.1", "Host: localhost:40123\r\n"), kToken, "host"},
      {Request("GET / HTTP/1.1", "Host: 127.0.0.1:40124\r\n"), kToken, "host"},
      {Request("GET / HTTP/1.1", "Host: 127.0.0.1\r\n"), kToken, "host"},
      {Request("GET / HTTP/1.1", ""), kToken, "host"},
      {Request("GET / HTTP/1.1", kHost + "Origin: https://example.com\r\n"), kToken, "origin"},
      {Request("GET / HTTP/1.1", kHost + "Origin:\r\n"), kToken, "origin"},
      {Request("GET / HTTP/1.1", kHost + "Origin: " + kAppOrigin + "/\r\n"), kToken, "origin"},
      {Request("GET / HTTP/1.1", kHost + "Origin: " + kAppOrigin + ":443\r\n"), kToken, "origin"},
      {Request("GET / HTTP/1.1", kHost + "Origin: http://app.quorvane.invalid\r\n"), kToken, "origin"},
      {Request("GET /?token= HTTP/1.1", kHost + kAppOriginLine), kToken, "token"},
      {Request("GET /?token=" + kToken.substr(1) + " HTTP/1.1", kHost + kAppOriginLine), kToken, "token"},
      {Request("GET /?token=" + kToken + "c HTTP/1.1", kHost + kAppOriginLine), kToken, "token"},
      {Request("GET /?token=" + std::string(63, 'c') + "d HTTP/1.1", kHost + kAppOriginLine), kToken, "token"},
      {Request("GET /other HTTP/1.1", kHost + kAppOriginLine), kToken, "token"},
      {Request("GET /?protocol=3 HTTP/1.1", kHost), kToken, "origin"},
      {Request("GET /?token=" + kToken + " HTTP/1.1", kHost), kToken, "origin"},
  };
  for (const auto& c : cases) {
    Outcome out = Check(c.buffer, c.token);
    EXPECT_EQ(out.kind, WsConnectionKind::Rejected) << c.buffer;
    EXPECT_EQ(out.reason, c.reason) << c.buffer;
  }
}

// The line must hold two blanks; with nothing between them the path is empty but the parse still
// succeeds.
TEST(WsHandshake, RequestLineNeedsTwoBlanks) {
  WsUpgradeRequest request;
  EXPECT_FALSE(ParseWsUpgradeRequest("GET /\r\nHost: 127.0.0.1:1\r\n\r\n", &request));
  EXPECT_FALSE(ParseWsUpgradeRequest("\r\n\r\n", &request));
  ASSERT_TRUE(ParseWsUpgradeRequest("GET  HTTP/1.1\r\n\r\n", &request));
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "");
}

TEST(WsHandshake, HeaderLookup) {
  const std::string buffer =
      "GET / HTTP/1.1\r\nX-Origin: no\r\nHost:   127.0.0.1:1  \r\nHost: second\r\nHostname: x\r\nEmpty:\r\n\r\n";
  EXPECT_EQ(FindHttpHeader(buffer, "host"), "127.0.0.1:1  ");  // first line wins, trailing blanks kept
  EXPECT_EQ(FindHttpHeader(buffer, "Empty"), "");
  EXPECT_EQ(FindHttpHeader(buffer, "Origin"), "");  // a name must start the line
  EXPECT_EQ(FindHttpHeader(buffer, "Missing"), "");

  WsUpgradeRequest request;
  ASSERT_TRUE(ParseWsUpgradeRequest(buffer, &request));
  // A name ending in "Origin" does not set hasOrigin.
  EXPECT_FALSE(request.hasOrigin);
  ASSERT_TRUE(ParseWsUpgradeRequest("GET / HTTP/1.1\r\nORIGIN:\r\n\r\n", &request));
  // An empty value still counts as present, which is why an empty Origin line is refused rather
  // than taken for a plugin.
  EXPECT_TRUE(request.hasOrigin);
  EXPECT_EQ(request.origin, "");
  ASSERT_TRUE(ParseWsUpgradeRequest("GET / HTTP/1.1\r\nOrigin : x\r\n\r\n", &request));
  EXPECT_FALSE(request.hasOrigin);  // the colon must follow the name at once
}

// The outgoing client's look at the server's answer, with the protocol example's key.
TEST(WsHandshake, ClientRefusesAnswersItCannotUse) {
  // An empty refusal means the answer is usable; otherwise the word names the first part that
  // failed.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string status = "HTTP/1.1 101 Switching Protocols\r\n";
  struct Case {
    std::string head;
    const char* refusal;
  } cases[] = {
      {WsHandshakeResponse(key), ""},
      {status + "upgrade: WebSocket\r\nconnection: keep-alive, upgrade \r\n" + accept + "\r\n", ""},
      {"HTTP/1.1 200 OK\r\n" + upgrade + accept + "\r\n", "status"},
      {"HTTP/1.1 1010 Switching\r\n" + upgrade + accept + "\r\n", "status"},
      {status + "Connection: Upgrade\r\n" + accept + "\r\n", "upgrade"},
      {status + "Upgrade: h2c\r\nConnection: Upgrade\r\n" + accept + "\r\n", "upgrade"},
      {status + "Upgrade: websocket\r\nConnection: keep-alive\r\n" + accept + "\r\n", "connection"},
      {status + upgrade + "\r\n", "accept"},
      {status + upgrade + "Sec-WebSocket-Accept: " + WsAcceptKey("another key") + "\r\n\r\n", "accept"},
      {status + upgrade + accept + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n", "extension"},
      {status + upgrade + accept + "sec-websocket-extensions:\r\n\r\n", "extension"},
      {status + upgrade + accept + "Sec-WebSocket-Protocol: chat\r\n\r\n", "subprotocol"},
  };
  // Header names and the Upgrade value match in any case, and Connection may list other tokens
  // with blanks around upgrade. An extensions or subprotocol header is refused even when empty.
  for (const auto& c : cases) EXPECT_EQ(RefuseWsUpgradeResponse(c.head, key), c.refusal) << c.head;
}

TEST(WsHandshake, TokenCompare) {
  // Tokens of different length differ, the comparison is case-sensitive, and an empty token
  // matches nothing else.
  EXPECT_TRUE(TokenEquals(kToken, kToken));
  EXPECT_FALSE(TokenEquals(kToken, kToken.substr(0, 63)));
  EXPECT_FALSE(TokenEquals(kToken, std::string(63, 'c') + 'C'));
  EXPECT_FALSE(TokenEquals("", "x"));
}

}  // namespace
