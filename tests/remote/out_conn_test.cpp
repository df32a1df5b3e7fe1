/*
 * Tests the outbound viewer connection: parsing target addresses and the address list carried
 * inside a token, the handler that turns each server text into sends, page events and close
 * decisions, and whole sessions against a scripted loopback server or against this host's own
 * listener. Sessions start through HandleConnect with LoopbackTarget as the address parser, and
 * their progress is read from the page events that EventLog collects through the state's event
 * sink. FakeServer accepts connections on its own thread, answers the upgrade and runs a per-test
 * script on each, recording the client texts the script reads. Waits are bounded by condition
 * variables with 10 s limits; only the idle and hang tests sleep on purpose.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "bridge/ws_handshake.h"
#include "platform/net.h"
#include "platform/unique_fd.h"
#include "remote/out_conn.h"
#include "remote/remote_control.h"
#include "remote/remote_listener.h"
#include "remote/remote_wire.h"
#include "remote_test_support.h"
#include "support/token_test_support.h"

using nlohmann::json;
namespace net = platform::net;

// The cases fix the accepted ranges: 10.x, 172.16–172.31 and 192.168.x as "lan", 100.64–100.127 as
// "vpn", an optional bracketed host, and a port of plain digits from 1 to 65535; public, loopback,
// leading-zero and named hosts are refused.
TEST(TargetAddressTest, AcceptsOnlyLanAndVpnHostsWithAPort) {
  struct Case {
    const char* address;
    // A null kind means ParseTargetAddress must return no value at all for that address.
    const char* kind;  // null: refused
  } cases[] = {
      {"10.1.2.3:51515", "lan"},    {"172.16.0.1:1", "lan"},      {"172.31.255.255:65535", "lan"},
      {"192.168.1.9:80", "lan"},    {"100.64.0.1:51515", "vpn"},  {"100.127.255.255:9", "vpn"},
      {"[10.0.0.1]:5", "lan"},      {"8.8.8.8:51515", nullptr},   {"10.0.0.1:0", nullptr},
      {"10.0.0.1", nullptr},        {"10.0.0.1:", nullptr},       {"10.0.0.1:65536", nullptr},
      {"10.0.0.1:99999999999", nullptr}, {"10.0.0.1:5x", nullptr}, {"172.32.0.1:5", nullptr},
      {"100.128.0.1:5", nullptr},   {"127.0.0.1:5", nullptr},     {"[10.0.0.1]5", nullptr},
      {"[10.0.0.1]:", nullptr},     {"[10.0.0.1:5", nullptr},     {"010.0.0.1:5", nullptr},
      {"host.lan:5", nullptr},      {"", nullptr},                {"10.0.0.1:+5", nullptr},
  };
  for (const Case& c : cases) {
    auto target = remote::ParseTargetAddress(c.address);
    if (c.kind == nullptr) {
      EXPECT_FALSE(target) << c.address;
    } else {
      ASSERT_TRUE(target) << c.address;
      EXPECT_EQ(target->kind, c.kind) << c.address;
    }
  }
  // The port comes back as a number, not text.
  EXPECT_EQ(remote::ParseTargetAddress("192.168.0.2:51515")->port, 51515);
}

TEST(TargetAddressTest, TokenAddrGivesTheFirstUsableEntry) {
  // Builds a three-part token whose middle part is the payload's JSON in unpadded base64url, the
  // encoding TargetFromToken has to read.
  auto token = [](const json& payload) {
    std::string text = payload.dump(), b64;
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    size_t i = 0;
    // Each full group of three bytes becomes 24 bits, cut into four 6-bit alphabet indices from
    // the top.
    for (; i + 2 < text.size(); i += 3) {
      uint32_t n = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
      for (int k = 18; k >= 0; k -= 6) b64 += alphabet[(n >> k) & 63];
    }
    // A tail of one byte yields two characters and a tail of two bytes yields three, with no '='
    // padding; for example the two-byte text "{}" encodes to three characters.
    if (i < text.size()) {
      uint32_t n = uint8_t(text[i]) << 16;
      if (i + 1 < text.size()) n |= uint8_t(text[i + 1]) << 8;
      b64 += alphabet[(n >> 18) & 63];
      b64 += alphabet[(n >> 12) & 63];
      if (i + 1 < text.size()) b64 += alphabet[(n >> 6) & 63];
    }
    // The outer parts are fixed text, so the expectations below depend only on the payload.
    return "h." + b64 + ".sig";
  };
  EXPECT_EQ(remote::TargetFromToken(token({{"addr", {7, "8.8.8.8:1", "10.1.2.3:51515", "10.9.9.9:1"}}})),
            "10.1.2.3:51515");
  // A single string under "addr" is not accepted; only an array is searched.
  EXPECT_EQ(remote::TargetFromToken(token({{"addr", "10.1.2.3:51515"}})), "");
  EXPECT_EQ(remote::TargetFromToken(token({{"sub", "x"}})), "");
  // A token without dots, or with a middle part outside the alphabet, gives an empty target.
  EXPECT_EQ(remote::TargetFromToken("no-dots"), "");
  EXPECT_EQ(remote::TargetFromToken("a.!!!.b"), "");
}

// Every server error ends the session with the code as reason: revoked and viewer-limit close with
// 4403, expired, scope and role with 4401, and any other code with 0.
TEST(ServerMessageTest, ErrorsHelloOkBatchesAndSources) {
  struct ErrorCase {
    const char* code;
    int close;
  } errors[] = {{"E_TOKEN_REVOKED", 4403}, {"E_TOKEN_EXPIRED", 4401}, {"E_SCOPE_DENIED", 4401},
                {"E_ROLE_DENIED", 4401},   {"E_VIEWER_LIMIT", 4403}, {"E_PROTOCOL", 0}};
  for (const ErrorCase& e : errors) {
    remote::OutConn conn;
    remote::ClientSession session;
    auto a = remote::HandleServerMessage(conn, session, json{{"type", "error"}, {"code", e.code}}.dump());
    EXPECT_TRUE(a.end);
    EXPECT_EQ(a.code, e.close) << e.code;
    EXPECT_EQ(a.reason, e.code);
  }

  remote::OutConn conn;
  conn.connectionId = "c1";
  conn.maxHz = 7;
  // Resume positions per source; "a" holds a non-number, so its subscription below carries no
  // fromSeq.
  conn.resume = {{"b", 4}, {"a", "x"}};
  remote::ClientSession session;
  // Text that is not JSON is ignored and does not end the session.
  EXPECT_FALSE(remote::HandleServerMessage(conn, session, "not json").end);
  auto ok = remote::HandleServerMessage(conn, session, R"({"type":"hello-ok","payload":{"shareId":"s1"}})");
  EXPECT_TRUE(ok.connected);
  // One subscription per resumed source, in the object's key order, each with the connection's
  // maxHz.
  EXPECT_EQ(ok.sends, (std::vector<std::string>{R"({"payload":{"maxHz":7,"source":"a"},"type":"live.subscribe"})",
                                                R"({"payload":{"fromSeq":4,"maxHz":7,"source":"b"},"type":"live.subscribe"})"}));
  // Only the first hello-ok subscribes; a repeated one sends nothing.
  EXPECT_TRUE(remote::HandleServerMessage(conn, session, R"({"type":"hello-ok"})").sends.empty());  // first only

  // Only objects with a source and "verified" provenance are passed on: the unverified frame and
  // the bare 5 are dropped, and the resume position keeps the highest seq, 9 rather than 3.
  auto batch = remote::HandleServerMessage(
      conn, session,
      R"({"type":"rt.batch","frames":[{"source":"b","seq":9,"provenance":"verified"},)"
      R"({"source":"b","seq":3,"provenance":"verified"},{"source":"c","seq":2,"provenance":"unverified"},5]})");
  ASSERT_EQ(batch.events.size(), 1u);
  json event = json::parse(batch.events[0]);
  EXPECT_EQ(event["type"], "remote.batch");
  EXPECT_EQ(event["shareId"], "s1");
  EXPECT_EQ(event["frames"].size(), 2u);
  EXPECT_EQ(conn.resume["b"], 9);
  EXPECT_FALSE(conn.resume.contains("c"));
  // A frame without a source yields no event at all.
  EXPECT_TRUE(remote::HandleServerMessage(conn, session, R"({"type":"rt.batch","frames":[{"seq":1}]})").events.empty());

  auto source = remote::HandleServerMessage(conn, session,
                                            R"({"type":"rt.source","payload":{"source":"b","state":"ended"}})");
  ASSERT_EQ(source.events.size(), 1u);
  EXPECT_EQ(json::parse(source.events[0]),
            (json{{"type", "remote.source"}, {"source", "b"}, {"state", "ended"}, {"connectionId", "c1"}, {"shareId", "s1"}}));
  // A source message without a state is dropped.
  EXPECT_TRUE(remote::HandleServerMessage(conn, session, R"({"type":"rt.source","payload":{"source":"b"}})").events.empty());
  // The end starts the source's resume position again: the next run counts from seq 1, and a
  // reconnect must not skip its first frames as if already received.
  EXPECT_EQ(conn.resume["b"], 0);
  remote::HandleServerMessage(conn, session, R"({"type":"rt.batch","frames":[{"source":"b","seq":2,"provenance":"verified"}]})");
  EXPECT_EQ(conn.resume["b"], 2);

  // Without resume the subscription carries only maxHz; with the flag set the whole resume object
  // goes into one payload.
  EXPECT_EQ(remote::SubscribeMessages(20, json::object(), false),
            (std::vector<std::string>{R"({"payload":{"maxHz":20},"type":"live.subscribe"})"}));
  EXPECT_EQ(remote::SubscribeMessages(20, {{"a", 1}}, true),
            (std::vector<std::string>{R"({"payload":{"maxHz":20,"resume":{"a":1}},"type":"live.subscribe"})"}));
}

// Page events of a state, waited for with a bound.
struct EventLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<json> events;
  remote::UiTextSink Sink() {
    return [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(json::parse(text));
      cv.notify_all();
    };
  }
  // The connection events of id, once one with state "closed" arrived (or 10 s passed).
  std::vector<json> UntilClosed(const std::string& id) { return Until(id, "closed"); }
  // Each wake rescans every event and rebuilds out, so the result holds all connection events of
  // id, not just those of the awaited state; on time-out it returns whatever had arrived.
  std::vector<json> Until(const std::string& id, const std::string& state, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    std::vector<json> out;
    cv.wait_for(lock, std::chrono::seconds(10), [&] {
      out.clear();
      size_t n = 0;
      for (const json& e : events) {
        if (e["type"] == "remote.connection" && e["connectionId"] == id) {
          out.push_back(e);
          if (e["state"] == state) ++n;
        }
      }
      // Counting matches lets a test wait for, say, the third "connecting" of one id.
      return n >= count;
    });
    return out;
  }
  std::vector<json> OfType(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<json> out;
    for (const json& e : events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
};

// A scripted server on loopback: answers the upgrade correctly, then runs script on each
// connection with the texts the client sent so far.
class FakeServer {
 public:
  using Script = std::function<void(int fd, int connection, FakeServer& self)>;
  // badAccept: the upgrade answer carries an accept key that does not match the client's key.
  explicit FakeServer(Script script, bool badAccept = false) : script_(std::move(script)), badAccept_(badAccept) {
    // Port 0 lets the system pick a free port, returned through port_, with a backlog of 4.
    listen_.Reset(net::ListenAnyIpv4(0, 4, &port_));
    thread_ = std::thread([this] { Run(); });
  }
  // Shutting the listening socket wakes a blocked accept so Run returns; setting released_ frees a
  // script parked in WaitRelease, without which join would wait out its 10 s bound.
  ~FakeServer() {
    stop_ = true;
    net::ShutdownSocket(listen_.get());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next client text, or "" when the connection ended.
  std::string Read(int fd) {
    std::string text;
    remote::SetSocketTimeouts(fd, 5000, -1);
    // Any result other than a whole message, such as a time-out or a closed socket, reads as "".
    return remote::WsReadMessage(fd, buffer_, &text, true) == remote::ReadResult::Message ? text : "";
  }
  void Send(int fd, const json& message) { remote::WsSendText(fd, message.dump(), false); }
  void Record(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(text);
    cv_.notify_all();
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  bool WaitReceived(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= n; });
  }
  // The script may wait here until the test releases it.
  void WaitRelease() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  int connections() const { return connections_; }

 private:
  // At most eight connections are served, one at a time; a failed accept, as after shutdown, ends
  // the loop.
  void Run() {
    for (int i = 0; i < 8 && !stop_; ++i) {
      platform::UniqueFd fd(accept(listen_.get(), nullptr, nullptr));
      if (fd.get() < 0) return;
      // The read buffer belongs to one connection, so leftover bytes of the previous one must not
      // leak into the next.
      buffer_.clear();
      remote::SetSocketTimeouts(fd.get(), 5000, 5000);
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && recv(fd.get(), &c, 1, 0) == 1) head += c;
      const std::string key = remote::FindHeaderValue(head, "Sec-WebSocket-Key");
      // With badAccept the accept value is computed from a fixed key other than the client's, so
      // the client sees a mismatching answer.
      const std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: " + WsAcceptKey(badAccept_ ? "dGhlIHNhbXBsZSBub25jZQ==" : key) +
                                   "\r\n\r\n";
      net::SendAll(fd.get(), response.data(), response.size());
      // Counted before the script runs, so the script gets a 1-based connection number and
      // connections() already includes it.
      ++connections_;
      script_(fd.get(), connections_, *this);
    }
  }
  Script script_;
  bool badAccept_ = false;
  platform::UniqueFd listen_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::string buffer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  bool released_ = false;
};

std::optional<remote::TargetAddress> LoopbackTarget(const std::string& address) {
  const size_t colon = address.find(':');
  if (address.compare(0, colon, "127.0.0.1") != 0) return std::nullopt;
  return remote::TargetAddress{"127.0.0.1", "lan", static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))};
}

class OutConnTest : public TokenTest {
 protected:
  FakeClock clock;
  EventLog log;
  std::unique_ptr<remote::State> state;

  void SetUp() override {
    TokenTest::SetUp();
    // The wall clock is set to kNow in milliseconds so that minted tokens are inside their
    // validity window.
    clock.wall = kNow * 1000;
    state = MakeTestState(clock, registry.get());
    state->eventSink = log.Sink();
  }
  // The state is destroyed here, before the base fixture's teardown, because it was built with the
  // fixture's registry.
  void TearDown() override { state.reset(); }

  std::string Connect(const std::string& id, const std::vector<std::string>& addresses, int32_t maxHz = 20,
                      const std::string& token = "tok") {
    return remote::HandleConnect(*state, id, token, addresses, json::object(), maxHz, LoopbackTarget);
  }
  // A viewer token for the online audience, with the view defaults for kIssuer at kNow, signed by
  // the fixture.
  std::string ViewToken(const std::string& sub = "user:viewer1") {
    json claims = {{"sub", sub}, {"aud", OnlineAudience()}};
    qvsign::FillViewDefaults(claims, kIssuer, kNow);
    return Mint(claims);
  }
};

// Each refused request returns its code at once and starts nothing, which the empty event log at
// the end confirms.
TEST_F(OutConnTest, RequestsWithoutIdTokenOrUsableAddressAreRefused) {
  EXPECT_EQ(remote::HandleConnect(*state, "", "t", {"10.0.0.1:5"}, json::object(), 20), "request_invalid");
  EXPECT_EQ(remote::HandleConnect(*state, "c", "", {"10.0.0.1:5"}, json::object(), 20), "request_invalid");
  EXPECT_EQ(remote::HandleConnect(*state, "c", "t", {"8.8.8.8:5", "10.0.0.1", "10.0.0.1:0"}, json::object(), 20),
            "E_REMOTE_UNREACHABLE");
  EXPECT_EQ(remote::HandleConnect(*state, "c", "no.addr.here", {}, json::object(), 20), "E_REMOTE_UNREACHABLE");
  EXPECT_EQ(remote::HandleRenew(*state, "nope", "t"), "E_SHARE_UNKNOWN");
  EXPECT_EQ(remote::HandleRenew(*state, "", "t"), "request_invalid");
  remote::HandleDisconnect(*state, "nope");
  EXPECT_TRUE(log.OfType("remote.connection").empty());
}

// A session that reaches hello-ok and is then dropped by the server is tried once more from the
// first address, with the token the page renewed (the admitted one would be a replay); the second
// drop ends it without code or reason.
TEST_F(OutConnTest, MaxHzClampingOneReconnectThenClosed) {
  // maxHz 0 is raised to 1 and 50 is lowered to 20; sent is what the subscription must carry.
  struct Case {
    int32_t maxHz;
    int sent;
  } cases[] = {{0, 1}, {50, 20}, {20, 20}};
  for (const Case& c : cases) {
    // The script returns after reading the subscription, which closes the connection in Run and so
    // drops the session after hello-ok.
    FakeServer server([](int fd, int, FakeServer& s) {
      s.Record(s.Read(fd));
      s.Send(fd, {{"type", "hello-ok"}, {"payload", {{"capabilities", json::array()}}}});
      s.Record(s.Read(fd));
    });
    const std::string id = "c" + std::to_string(c.maxHz);
    ASSERT_EQ(Connect(id, {server.Address()}, c.maxHz), "");
    // Each attempt reports "connecting" twice, so the third is the retry's first; it waits with
    // E_TOKEN_REPLAY as reason instead of presenting the admitted token again.
    const std::vector<json> waiting = log.Until(id, "connecting", 3);
    ASSERT_EQ(waiting.size(), 4u);
    EXPECT_EQ(waiting[3], (json{{"type", "remote.connection"}, {"connectionId", id}, {"state", "connecting"},
                                {"addr", server.Address()}, {"reason", "E_TOKEN_REPLAY"}}));
    EXPECT_EQ(server.connections(), 1);  // nothing presented until the page renews
    // The renewed token releases the retry, which then presents "tok2".
    ASSERT_EQ(remote::HandleRenew(*state, id, "tok2"), "");
    std::vector<json> events = log.UntilClosed(id);
    std::vector<std::string> states;
    for (const json& e : events) states.push_back(e["state"]);
    EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connecting", "connected", "connecting", "connecting",
                                                "connected", "closed"}));
    EXPECT_FALSE(events.back().contains("code"));
    EXPECT_FALSE(events.back().contains("reason"));
    EXPECT_EQ(server.connections(), 2);
    std::vector<std::string> got = server.Received();
    // Two attempts, each sending hello then the subscription.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(json::parse(got[0])["payload"]["role"], "viewer");
    EXPECT_EQ(json::parse(got[0])["payload"]["token"], "tok");
    EXPECT_EQ(json::parse(got[2])["payload"]["token"], "tok2");
    EXPECT_EQ(json::parse(got[1]), (json{{"type", "live.subscribe"}, {"payload", {{"maxHz", c.sent}}}}));
    // Ends the session before the next case's server goes out of scope.
    remote::HandleDisconnect(*state, id);
  }
}

// The error ends the session on the first address; the second address is never tried.
TEST_F(OutConnTest, AnErrorCodeEndsTheConnectionWithoutRetry) {
  FakeServer server([](int fd, int, FakeServer& s) {
    s.Record(s.Read(fd));
    s.Send(fd, {{"type", "error"}, {"code", "E_TOKEN_REVOKED"}});
  });
  ASSERT_EQ(Connect("c", {server.Address(), server.Address()}), "");
  std::vector<json> events = log.UntilClosed("c");
  EXPECT_EQ(events.back(), (json{{"type", "remote.connection"}, {"connectionId", "c"}, {"state", "closed"},
                                 {"addr", server.Address()}, {"code", 4403}, {"reason", "E_TOKEN_REVOKED"}}));
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(OutConnTest, AnUpgradeAnswerWithAnotherAcceptKeyIsNotAConnection) {
  FakeServer server(
      [](int fd, int, FakeServer& s) {
        s.Record(s.Read(fd));
        s.Send(fd, {{"type", "hello-ok"}, {"payload", json::object()}});
      },
      true);
  ASSERT_EQ(Connect("c", {server.Address()}), "");
  std::vector<json> events = log.UntilClosed("c");
  EXPECT_EQ(events.back()["reason"], "E_REMOTE_UNREACHABLE");
  for (const json& e : events) EXPECT_NE(e["state"], "connected");
  server.Release();
}

// The listener is closed at once, so the port refuses the connect.
TEST_F(OutConnTest, AddressesThatNeverAnswerEndAsUnreachable) {
  uint16_t port;
  { platform::UniqueFd closed(net::ListenAnyIpv4(0, 1, &port)); }  // nothing listens there any more
  ASSERT_EQ(Connect("c", {"127.0.0.1:" + std::to_string(port)}), "");
  EXPECT_EQ(log.UntilClosed("c").back()["reason"], "E_REMOTE_UNREACHABLE");
}

TEST_F(OutConnTest, RenewBeforeHelloOkIsNotSentButTheNextHelloCarriesIt) {
  // The first connection waits for the test and then drops before hello-ok; the second completes
  // the session.
  FakeServer server([](int fd, int connection, FakeServer& s) {
    s.Record(s.Read(fd));
    if (connection == 1) {
      s.WaitRelease();
      return;  // drop before hello-ok
    }
    s.Send(fd, {{"type", "hello-ok"}, {"payload", json::object()}});
    s.Record(s.Read(fd));  // the subscription; a renew would come after it
    s.Record(s.Read(fd));
  });
  ASSERT_EQ(Connect("c", {server.Address(), server.Address()}, 20, "old"), "");
  ASSERT_TRUE(server.WaitReceived(1));
  // The renewal arrives while the first connection still waits; nothing is sent on it, and the
  // retry's hello carries the new token.
  EXPECT_EQ(remote::HandleRenew(*state, "c", "new"), "");
  server.Release();
  log.Until("c", "connected");
  ASSERT_TRUE(server.WaitReceived(3));
  remote::HandleDisconnect(*state, "c");
  // The fourth read may be the empty text of the closed connection; only the first three texts are
  // checked.
  server.WaitReceived(4);
  std::vector<std::string> got = server.Received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(json::parse(got[0])["payload"]["token"], "old");
  EXPECT_EQ(json::parse(got[1])["payload"]["token"], "new");
  EXPECT_EQ(json::parse(got[2])["type"], "live.subscribe");
  for (const std::string& t : got) EXPECT_EQ(t.find("\"renew\""), std::string::npos) << t;
}

TEST_F(OutConnTest, ASecondConnectReplacesTheFirst) {
  // Each connection stays open after its subscription until Release, so only the second Connect
  // can end the first.
  FakeServer server([](int fd, int, FakeServer& s) {
    s.Read(fd);
    s.Send(fd, {{"type", "hello-ok"}, {"payload", json::object()}});
    s.Read(fd);
    s.WaitRelease();
  });
  ASSERT_EQ(Connect("c", {server.Address()}), "");
  log.Until("c", "connected");
  ASSERT_EQ(Connect("c", {server.Address()}), "");
  // The first one ends before the second begins; by the time the log is read the second may have
  // said "connecting" or more, but it has not ended.
  std::vector<std::string> states;
  for (const json& e : log.UntilClosed("c")) states.push_back(e["state"]);
  const auto closed = std::find(states.begin(), states.end(), "closed");
  ASSERT_NE(closed, states.end());
  // Exactly one "connected" before the first "closed", and that "closed" is the only one: the
  // replacement has not ended.
  EXPECT_EQ(std::count(states.begin(), closed, "connected"), 1) << testing::PrintToString(states);
  EXPECT_EQ(std::count(closed, states.end(), "closed"), 1) << testing::PrintToString(states);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    EXPECT_EQ(state->outConns.size(), 1u);
  }
  server.Release();
}

// A target that drops every packet: a loopback listener whose accept queue is full. Disconnect
// must not wait for the connect's time-out.
TEST_F(OutConnTest, DisconnectInterruptsAConnectThatHangs) {
  uint16_t port;
  // A backlog of 0 with one filler connection means the client's connect gets no answer, per the
  // comment above.
  platform::UniqueFd full(net::ListenAnyIpv4(0, 0, &port));
  std::vector<platform::UniqueFd> fillers;
  fillers.emplace_back(net::ConnectLoopback(port));  // fills a queue of length 0
  ASSERT_EQ(Connect("c", {"127.0.0.1:" + std::to_string(port)}), "");
  // The second "connecting" is the attempt on the address itself.
  log.Until("c", "connecting", 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the SYN go out
  const auto start = std::chrono::steady_clock::now();
  remote::HandleDisconnect(*state, "c");
  const auto took = std::chrono::steady_clock::now() - start;
  // The bound is far below the connect's own 3 s so only an interrupted connect passes.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(log.UntilClosed("c").back()["state"], "closed");
}

// Against this host's own listener: verified frames arrive as "remote.batch", an ended source as
// "remote.source"; a revoked token stays connected until kicked, and its reconnect is refused.
TEST_F(OutConnTest, ViewerOfOurOwnListener) {
  // Port 0 binds a free port; boundPort is read under the state mutex.
  state->port = 0;
  ASSERT_EQ(remote::StartListener(*state), "");
  std::string address;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    address = "127.0.0.1:" + std::to_string(state->boundPort);
  }
  const std::string source = "p1@" + std::string(64, 'a');
  auto publish = [&](int seq) {
    remote::FanOutVerified(*state, {{"source", source}, {"seq", seq}, {"provenance", "verified"},
                                    {"frame", {{"v", seq}}}});
  };
  // The declaration is published before the viewer connects, so it reaches the client as seq 1
  // from the subscribe snapshot.
  remote::FanOutVerified(*state, {{"source", source}, {"seq", 1}, {"provenance", "verified"},
                                  {"declare", {{"kind", "stream"}, {"channels", json::array()}}}});
  EnableTokens();
  const std::string token = ViewToken();
  ASSERT_EQ(Connect("c", {address}, 20, token), "");
  log.Until("c", "connected");
  // Both ends of the session send without waiting to fill a packet.
  auto noDelay = [](int fd) {
    int value = 0;
    socklen_t length = sizeof value;
    // True only when TCP_NODELAY can be read and is set.
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
  };
  remote::OutConnPtr client;
  remote::ViewerPtr served;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    ASSERT_EQ(state->outConns.size(), 1u);
    ASSERT_EQ(state->viewers.size(), 1u);
    client = state->outConns[0];
    served = state->viewers[0];
  }
  {
    // Each socket is read under the lock that guards it on its own side.
    std::lock_guard<std::mutex> lock(client->stateMutex);
    EXPECT_TRUE(noDelay(client->socket));
  }
  {
    std::lock_guard<std::mutex> lock(served->writeLock);
    EXPECT_TRUE(noDelay(served->socket));
  }
  publish(2);
  std::vector<int64_t> seqs;
  // Gathers the seqs of every batch so far, advancing the fake clock that paces the listener, for
  // at most 100 rounds.
  for (int i = 0; i < 100 && seqs.size() < 2; ++i) {
    seqs.clear();
    for (const json& b : log.OfType("remote.batch")) {
      for (const json& f : b["frames"]) seqs.push_back(f["seq"]);
    }
    clock.Advance(100);  // the listener paces on the state's clock
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 2}));
  remote::FanOutSourceEnded(*state, "p1");
  for (int i = 0; i < 100 && log.OfType("remote.source").empty(); ++i) {
    clock.Advance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(log.OfType("remote.source").size(), 1u);
  EXPECT_EQ(log.OfType("remote.source")[0]["source"], source);

  std::string jti, viewerId;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    ASSERT_EQ(state->viewers.size(), 1u);
    jti = state->viewers[0]->jti;
    viewerId = state->viewers[0]->connId;
  }
  // Revoking closes no session: the revoked viewer stays connected until the kick.
  EXPECT_EQ(remote::HandleRevoke(*state, {{"jtis", {jti}}})["closed"], 0);
  remote::HandleKick(*state, viewerId);
  // The kicked session would be tried once more, but its token was admitted: the page is asked
  // for a renewal, and nothing is presented that the listener would count as a replay.
  std::vector<json> events = log.Until("c", "connecting", 3);
  EXPECT_EQ(events.back()["reason"], "E_TOKEN_REPLAY");
  remote::HandleDisconnect(*state, "c");  // ends the wait at once
  EXPECT_EQ(log.UntilClosed("c").back()["state"], "closed");
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // The withheld reconnect presented nothing, so no failure was recorded against the loopback
    // address.
    EXPECT_TRUE(state->guard.failuresByIp.empty());
  }
  remote::StopListener(*state);
}

// A watch that receives nothing stays admitted past the listener's idle bound: the client's pings
// count as the viewer's activity. (Intervals on the real steady clock, the token clock fixed.)
TEST_F(OutConnTest, AQuietWatchOutlastsTheIdleBound) {
  // The wall clock stays at kNow so the token stays valid while the steady clock runs in real time
  // for the idle checks; the LAN list holds loopback.
  const remote::Clock system = remote::Clock::System();
  state = std::make_unique<remote::State>(
      remote::Clock{[] { return kNow * 1000; }, system.steadyMs},
      [] { return std::vector<remote::LanAddress>{{"127.0.0.1", "lan"}}; }, registry.get());
  state->eventSink = log.Sink();
  // Long enough that a loaded machine's scheduling stalls stay well inside one bound: the
  // client pings every quarter of it, so only a stall of three quarters would end the viewer.
  state->idleLimitMs = 2000;
  state->port = 0;
  ASSERT_EQ(remote::StartListener(*state), "");
  std::string address;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    address = "127.0.0.1:" + std::to_string(state->boundPort);
  }
  EnableTokens();
  ASSERT_EQ(Connect("c", {address}, 20, ViewToken()), "");
  log.Until("c", "connected");
  std::string first;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    ASSERT_EQ(state->viewers.size(), 1u);
    first = state->viewers[0]->connId;
  }
  // Three idle bounds pass with no messages sent to the viewer.
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));  // three idle bounds
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    ASSERT_EQ(state->viewers.size(), 1u);
    EXPECT_EQ(state->viewers[0]->connId, first);
  }
  std::vector<std::string> states;
  for (const json& e : log.Until("c", "connected")) states.push_back(e["state"]);
  // No reconnect happened: the session shows one attempt and one "connected" only.
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connecting", "connected"}));
  remote::HandleDisconnect(*state, "c");
  remote::StopListener(*state);
}
