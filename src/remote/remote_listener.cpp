#include "remote/remote_listener.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json.h"
#include "base/log.h"
#include "bridge/tokens/capability_token_registry.h"
#include "bridge/ws_handshake.h"
#include "platform/net.h"
#include "remote/remote_wire.h"

namespace remote {

namespace net = platform::net;

namespace {

constexpr int kBacklog = 8;
constexpr int kAddressRefreshMs = 5000;
constexpr size_t kMaxRequestHead = 8192;
constexpr int32_t kHandshakeReceiveMs = 1000;
constexpr int32_t kSendTimeoutMs = 2000;
constexpr int32_t kSessionReceiveMs = 50;
constexpr int64_t kExpiryGraceSec = 30;
constexpr int64_t kSlowRateAfterMs = 1000;
constexpr int64_t kSlowCloseAfterMs = 10000;
constexpr int32_t kInboundPerWindow = 20;
constexpr uint64_t kWindowByteBudget = 250000;
constexpr int32_t kMaxRate = 20;

const char* const kCodeRoleDenied = "E_ROLE_DENIED";
const char* const kCodeRevoked = "E_TOKEN_REVOKED";
const char* const kCodeAudience = "E_TOKEN_AUDIENCE";
const char* const kCodeViewerLimit = "E_VIEWER_LIMIT";
const char* const kCodeRateLimited = "E_RATE_LIMITED";
const char* const kCodeTransportDenied = "E_TRANSPORT_DENIED";
const char* const kCodeSubscribeInvalid = "E_SUBSCRIBE_INVALID";
const char* const kCodeShareSourcesRequired = "E_SHARE_SOURCES_REQUIRED";
const char* const kCodeScopeDenied = "E_SCOPE_DENIED";

std::string StringMember(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& PayloadOf(const Json& message) {
  static const Json* empty = new Json(Json::object());
  if (!message.is_object()) return *empty;
  auto it = message.find("payload");
  return it != message.end() && it->is_object() ? *it : *empty;
}

uint64_t CompactSize(const Json& message) { return DumpCompact(message).size(); }

// The session's writes; false once the socket is gone or a send failed.
bool SendJson(Viewer& viewer, const Json& message) {
  std::lock_guard<std::mutex> lock(viewer.writeLock);
  if (viewer.socket < 0) return false;
  return WsSendText(viewer.socket, DumpCompact(message), false);
}

void SendErrorAndClose(Viewer& viewer, const std::string& code, uint16_t closeCode) {
  SendJson(viewer, Json{{"type", "error"}, {"code", code}});
  std::lock_guard<std::mutex> lock(viewer.writeLock);
  if (viewer.socket >= 0) WsSendClose(viewer.socket, closeCode, code);
}

void RemoveFrom(std::vector<ViewerPtr>& list, const Viewer* viewer) {
  list.erase(std::remove_if(list.begin(), list.end(), [&](const ViewerPtr& v) { return v.get() == viewer; }),
             list.end());
}

// What a source's subscribe snapshot is queued under.
struct SourceSnapshot {
  std::string source;
  SubscribeSnapshot snapshot;
};

// A subscription to one named source: the snapshots replace everything still queued of their
// sources, live frames included (left queued, those would go out a second time after the snapshot,
// behind newer seqs), and what was pending to be reported missing is the snapshots' to say as
// well. Viewer mutex held.
void WatchNamedSource(Viewer& v, const std::string& named, const std::vector<SourceSnapshot>& snapshots) {
  if (std::find(v.subscribedSources.begin(), v.subscribedSources.end(), named) == v.subscribedSources.end()) {
    v.subscribedSources.push_back(named);
  }
  v.allSources = false;
  auto replaced = [&](const QueuedMessage& m) {
    const std::string source = StringMember(*m.message.shared(), "source");
    return source == named ||
           std::any_of(snapshots.begin(), snapshots.end(), [&](const SourceSnapshot& s) { return s.source == source; });
  };
  std::erase_if(v.controlQueue, replaced);
  std::erase_if(v.frameQueue, replaced);
  v.queuedBytes = 0;
  for (const QueuedMessage& m : v.controlQueue) v.queuedBytes += m.size;
  v.frameQueueBytes = 0;
  for (const QueuedMessage& m : v.frameQueue) v.frameQueueBytes += m.size;
  v.lastSeqBySource.erase(named);
  for (const SourceSnapshot& s : snapshots) v.lastSeqBySource.erase(s.source);
}

// A subscription to every allowed source starts from nothing queued. Viewer mutex held.
void WatchAllSources(Viewer& v) {
  v.allSources = true;
  v.subscribedSources.clear();
  v.controlQueue.clear();
  v.frameQueue.clear();
  v.frameQueueBytes = 0;
  v.lastSeqBySource.clear();
  v.queuedBytes = 0;
}

// The snapshots go to the control queue in order while they fit the snapshot byte cap; what does
// not fit, and everything after it, is dropped. Viewer mutex held.
void QueueSnapshots(Viewer& v, std::vector<SourceSnapshot>& snapshots) {
  bool full = false;
  for (auto& [source, snapshot] : snapshots) {
    if (snapshot.pendingSkip && !source.empty()) v.lastSeqBySource[source] = snapshot.pendingSkipFrom;
    for (Json& m : snapshot.messages) {
      if (full) break;
      const uint64_t size = CompactSize(m);
      if (v.queuedBytes + size > kSnapshotByteCap) {
        full = true;
        break;
      }
      v.queuedBytes += size;
      v.controlQueue.push_back({std::move(m), size});
    }
  }
}

// The accepted subscription in place of the old one: its rate, what stays queued, the snapshots.
void ApplySubscription(Viewer& v, const SubscribeArgs& args, std::vector<SourceSnapshot> snapshots, int64_t nowMs) {
  std::lock_guard<std::mutex> lock(v.mutex);
  v.baseRate = v.rate = args.rate;
  v.subscribed = true;
  v.lastSendAtMs = nowMs;
  v.nextSendAtMs = 0;
  if (args.source.empty()) {
    WatchAllSources(v);
  } else {
    WatchNamedSource(v, args.source, snapshots);
  }
  QueueSnapshots(v, snapshots);
}

// One connection from accept to its end. Holds the state by reference: StopListener joins the
// thread before the state can go.
class Session {
 public:
  // deadlineMs: when the upgrade and the hello must be done, counted from the accept.
  Session(State& state, ViewerPtr viewer, std::string ip, int64_t deadlineMs)
      : state_(state), viewer_(std::move(viewer)), ip_(std::move(ip)), deadline_(deadlineMs) {}

  void Run() {
    const bool admitted = Admit();
    {
      std::lock_guard<std::mutex> lock(state_.mutex);
      --state_.pendingHandshakes;
      RemoveFrom(state_.connecting, viewer_.get());
    }
    if (admitted) {
      Loop();
      End();
    } else {
      CloseSocket();
    }
  }

 private:
  int64_t Steady() const { return state_.clock.steadyMs(); }
  int fd() const { return viewer_->socket; }  // the session thread's own reads

  void CloseSocket() {
    int fd;
    {
      std::lock_guard<std::mutex> lock(viewer_->writeLock);
      fd = viewer_->socket;
      viewer_->socket = -1;
    }
    if (fd >= 0) net::CloseSocket(fd);
  }

  // The time-outs of a read or a send that must end by the connection's overall deadline; false
  // when the deadline has passed.
  bool ArmReceive(int32_t ms) {
    const int64_t left = deadline_ - Steady();
    if (left <= 0) return false;
    SetSocketTimeouts(fd(), static_cast<int32_t>(std::min<int64_t>(ms, left)), -1);
    return true;
  }
  bool ArmSend() {
    const int64_t left = deadline_ - Steady();
    if (left <= 0) return false;
    SetSocketTimeouts(fd(), kHandshakeReceiveMs, static_cast<int32_t>(std::min<int64_t>(kSendTimeoutMs, left)));
    return true;
  }

  // Slow: the deadline passed or the peer went silent; Gone: it closed, failed or sent too much.
  enum class HeadResult { Ok, Slow, Gone };
  HeadResult ReadRequestHead(std::string* head) {
    std::string data;
    char piece[2048];
    for (;;) {
      const size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        // What follows the blank line is the start of the first frame.
        buffer_ = data.substr(end + 4);
        data.resize(end + 4);
        *head = std::move(data);
        return HeadResult::Ok;
      }
      if (data.size() > kMaxRequestHead) return HeadResult::Gone;
      if (!ArmReceive(kHandshakeReceiveMs)) return HeadResult::Slow;
      ssize_t n = net::Receive(fd(), piece, sizeof piece);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return HeadResult::Slow;
      if (n <= 0) return HeadResult::Gone;
      data.append(piece, static_cast<size_t>(n));
    }
  }

  // A handshake that ran out of time counts against its address only: a peer that is merely slow
  // must not be able to pause remote access for everyone.
  void RecordSlowHandshake() {
    RecordAuthFailure(state_, ip_, Steady(), FailureScope::AddressOnly);
    LogPrintf("[remote] handshake timed out ip=%s\n", ip_.c_str());
  }

  void RejectHandshake(bool count) {
    if (count) RecordAuthFailure(state_, ip_, Steady());
    LogPrintf("[remote] handshake rejected ip=%s\n", ip_.c_str());
  }

  void LogHello(const std::string& jti, const std::string& result) {
    LogPrintf("[remote] hello ip=%s jti=%s result=%s\n", ip_.c_str(), ShortJti(jti).c_str(), result.c_str());
  }

  // The viewer-limit and revocation checks of a hello; state mutex held.
  std::string AdmissionCodeLocked(const ViewTokenClaims& claims) {
    if (claims.iat < state_.revokedBeforeSec || IsShareRevoked(state_, claims.share)) return kCodeRevoked;
    if (IsJtiRevoked(state_, claims.jti)) return kCodeRevoked;
    if (static_cast<int>(state_.viewers.size()) >= kMaxViewers ||
        CountViewersOfSubject(state_, claims.sub) >= kMaxViewersPerSubject) {
      return kCodeViewerLimit;
    }
    return {};
  }

  void RefuseHello(const ViewTokenClaims& claims, const std::string& code) {
    if (code != kCodeViewerLimit) RecordAuthFailure(state_, ip_, Steady());
    LogHello(claims.jti, code);
    SendErrorAndClose(*viewer_, code, code == kCodeViewerLimit ? kCloseDenied : kCloseAuth);
  }

  // Admission in the order of the protocol: the upgrade request with the guard's look at the
  // address, the 101, the hello with its checks, then the viewer joins the list and is welcomed.
  // False: the connection ends here, with whatever the peer was due already sent.
  bool Admit() {
    std::string head;
    if (!ReadUpgradeRequest(&head)) return false;
    if (!AddressAdmitted()) {
      RejectHandshake(false);
      return false;
    }
    const std::string key = UpgradeKey(head);
    if (key.empty()) {
      RejectHandshake(true);
      return false;
    }
    if (!SendUpgradeAnswer(key)) return false;
    std::string text;
    if (!ReadHello(&text)) return false;
    const ViewerHello hello = ParseViewerHello(text);
    const int64_t nowSec = ServerNowSec(state_);
    ViewTokenClaims claims;
    const std::string code = CheckHello(hello, nowSec, &claims);
    // The answer too must leave by the deadline.
    if (!ArmSend()) {
      RecordSlowHandshake();
      return false;
    }
    if (!code.empty()) {
      RefuseHello(claims, code);
      return false;
    }
    if (!SpendToken(hello.token, nowSec, &claims) || !JoinViewers(claims)) return false;
    WelcomeViewer(claims);
    return true;
  }

  // The request head, whole by the deadline; a peer that was only slow is recorded as such.
  bool ReadUpgradeRequest(std::string* head) {
    SetSocketTimeouts(fd(), kHandshakeReceiveMs, kSendTimeoutMs);
    switch (ReadRequestHead(head)) {
      case HeadResult::Ok:
        return true;
      case HeadResult::Slow:
        RecordSlowHandshake();
        return false;
      case HeadResult::Gone:
        return false;
    }
    return false;
  }

  // False when the guard has locked the address out or paused remote access.
  bool AddressAdmitted() {
    std::lock_guard<std::mutex> lock(state_.mutex);
    return IsAdmitted(state_, ip_, Steady());
  }

  // The client's key when the request may be upgraded: a GET without an Origin whose Host names
  // this listener; "" otherwise.
  std::string UpgradeKey(const std::string& head) {
    bool hostOk;
    {
      std::lock_guard<std::mutex> lock(state_.mutex);
      hostOk = HostMatchesListener(state_, FindHeaderValue(head, "Host"));
    }
    const std::string key = FindHeaderValue(head, "Sec-WebSocket-Key");
    if (HasOriginHeader(head) || !hostOk || head.compare(0, 4, "GET ") != 0) return "";
    return key;
  }

  bool SendUpgradeAnswer(const std::string& key) {
    const std::string response = WsHandshakeResponse(key);
    if (!ArmSend()) {
      RecordSlowHandshake();
      return false;
    }
    std::lock_guard<std::mutex> lock(viewer_->writeLock);
    return net::SendAll(fd(), response.data(), response.size());
  }

  // The first message, whole by the deadline however its bytes trickle in. Anything but a text
  // message counts as a failed admission.
  bool ReadHello(std::string* text) {
    ReadLimits limits;
    limits.steadyMs = state_.clock.steadyMs;
    limits.deadlineMs = deadline_;
    limits.receiveMs = kHandshakeReceiveMs;
    const ReadResult first = WsReadMessage(fd(), buffer_, text, true, &viewer_->writeLock, limits);
    if (first == ReadResult::Timeout) {
      RecordSlowHandshake();
      return false;
    }
    if (first != ReadResult::Message) {
      RecordAuthFailure(state_, ip_, Steady());
      return false;
    }
    return true;
  }

  // The hello's checks before its token is spent: role and protocol, the token, the revocations
  // and the viewer limits. "" when the viewer may be admitted.
  std::string CheckHello(const ViewerHello& hello, int64_t nowSec, ViewTokenClaims* claims) {
    if (!hello.viewer) return kCodeRoleDenied;
    const std::string code = state_.registry.VerifyViewToken(hello.token, nowSec, false, claims);
    if (!code.empty()) return code;
    std::lock_guard<std::mutex> lock(state_.mutex);
    return AdmissionCodeLocked(*claims);
  }

  // Remembers the token as used. One that was used meanwhile (a second hello with it got there
  // first) ends the connection without an answer.
  bool SpendToken(const std::string& token, int64_t nowSec, ViewTokenClaims* claims) {
    const std::string code = state_.registry.VerifyViewToken(token, nowSec, true, claims);
    if (code.empty()) return true;
    RecordAuthFailure(state_, ip_, Steady());
    LogHello(claims->jti, code);
    return false;
  }

  // The viewer takes the token's identity and joins the state's list. The limits are checked again
  // where it is added: two hellos may both have passed the first look. A listener that began
  // stopping meanwhile would never close a viewer added now: it gets the stop's close instead.
  bool JoinViewers(const ViewTokenClaims& claims) {
    Viewer& v = *viewer_;
    v.subject = claims.sub;
    v.name = claims.name;
    v.shareId = claims.share;
    v.jti = claims.jti;
    v.expSec = claims.exp;
    v.connectedAtMs = state_.clock.wallMs();
    {
      std::lock_guard<std::mutex> lock(v.mutex);
      v.lastMessageAtMs = v.lastSendAtMs = Steady();
    }
    bool stopping;
    std::string code;
    {
      std::lock_guard<std::mutex> lock(state_.mutex);
      stopping = state_.stopping;
      if (!stopping) code = AdmissionCodeLocked(claims);
      if (!stopping && code.empty()) {
        v.connId = "rv" + std::to_string(state_.viewerCounter.fetch_add(1) + 1);
        state_.viewers.push_back(viewer_);
      }
    }
    if (stopping) {
      std::lock_guard<std::mutex> lock(v.writeLock);
      if (v.socket >= 0) WsSendClose(v.socket, kCloseDisabled, "remote_access_disabled");
      return false;
    }
    if (!code.empty()) {
      RefuseHello(claims, code);
      return false;
    }
    return true;
  }

  void WelcomeViewer(const ViewTokenClaims& claims) {
    const Json ok = {{"type", "hello-ok"},
                     {"payload",
                      {{"protocol", 2},
                       {"role", "viewer"},
                       {"scopes", claims.scopes},
                       {"connId", viewer_->connId},
                       {"capabilities", Json::array({"remoteShareSources"})},
                       {"shareId", claims.share}}}};
    SendJson(*viewer_, ok);
    LogHello(claims.jti, "ok");
    EmitListenerStatus(state_);
    SetSocketTimeouts(fd(), kSessionReceiveMs, kSendTimeoutMs);
  }

  void Loop() {
    Viewer& v = *viewer_;
    const int64_t idleLimitMs = state_.idleLimitMs.load();
    // Frames read so far: a ping (answered by the wire layer) shows the viewer is there as much
    // as a message does.
    uint64_t frames = 0, framesSeen = 0;
    ReadLimits counting;
    counting.frames = &frames;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(v.mutex);
        if (v.closed) return;
        if (frames != framesSeen) {
          framesSeen = frames;
          v.lastMessageAtMs = Steady();
        }
        if (Steady() - v.lastMessageAtMs > idleLimitMs) return;
      }
      if (ServerNowSec(state_) >= v.expSec + kExpiryGraceSec) return;
      if (std::optional<Json> next = PumpOutbound(state_, v)) {
        Json out;
        if (StringMember(*next, "type") == "source-ended") {
          Json payload = {{"source", StringMember(*next, "source")},
                          {"state", "ended"},
                          {"shareId", v.shareId},
                          {"lastSeq", 0}};
          if (auto last = next->find("lastSeq"); last != next->end() && last->is_number_integer()) {
            payload["lastSeq"] = *last;
          }
          if (auto gap = next->find("gap"); gap != next->end()) payload["gap"] = *gap;
          out = {{"type", "rt.source"}, {"payload", std::move(payload)}};
        } else {
          out = {{"type", "rt.batch"}, {"frames", Json::array({std::move(*next)})}};
        }
        if (!SendJson(v, out)) return;
      }
      std::string text;
      ReadResult r = WsReadMessage(fd(), buffer_, &text, true, &v.writeLock, counting);
      if (r == ReadResult::Closed) return;
      if (r == ReadResult::Timeout) {
        std::lock_guard<std::mutex> lock(v.mutex);
        if (!v.controlQueue.empty() || !v.frameQueue.empty()) {
          const int64_t quiet = Steady() - v.lastSendAtMs;
          if (quiet > kSlowRateAfterMs) v.rate = std::max(1, v.baseRate / 2);
          if (quiet > kSlowCloseAfterMs) v.closed = true;
        }
        continue;
      }
      if (!HandleMessage(text)) return;
    }
  }

  // False when the session must end.
  bool HandleMessage(const std::string& text) {
    Viewer& v = *viewer_;
    const Json message = Json::parse(text, nullptr, false);
    const Json& payload = PayloadOf(message);
    {
      std::lock_guard<std::mutex> lock(v.mutex);
      const int64_t now = Steady();
      v.lastMessageAtMs = now;
      if (!v.windowStarted || now - v.windowStartMs >= 1000) {
        v.windowStarted = true;
        v.windowStartMs = now;
        v.receivedInWindow = 0;
      }
      if (++v.receivedInWindow > kInboundPerWindow) {
        v.receivedInWindow = kInboundPerWindow + 1;  // stays above the limit, never wraps
        return SendError(kCodeRateLimited);
      }
    }
    const std::string type = StringMember(message, "type");
    if (type == "renew") return Renew(payload);
    if (type == "live.unsubscribe") {
      {
        std::lock_guard<std::mutex> lock(v.mutex);
        v.subscribed = false;
        v.controlQueue.clear();
        v.frameQueue.clear();
        v.frameQueueBytes = 0;
      }
      return SendJson(v, Json{{"type", "unsubscribe-ok"}});
    }
    if (type == "live.subscribe") return Subscribe(payload);
    return SendError(kCodeTransportDenied);
  }

  bool SendError(const std::string& code) { return SendJson(*viewer_, Json{{"type", "error"}, {"code", code}}); }

  bool Renew(const Json& payload) {
    Viewer& v = *viewer_;
    ViewTokenClaims claims;
    std::string code = state_.registry.VerifyViewToken(StringMember(payload, "token"), ServerNowSec(state_), false, &claims);
    if (code.empty() && (claims.sub != v.subject || claims.share != v.shareId)) code = kCodeAudience;
    if (code.empty()) {
      std::lock_guard<std::mutex> lock(state_.mutex);
      if (claims.iat < state_.revokedBeforeSec || IsShareRevoked(state_, claims.share) ||
          IsJtiRevoked(state_, claims.jti)) {
        code = kCodeRevoked;
      }
    }
    LogPrintf("[remote] renew ip=%s jti=%s result=%s\n", ip_.c_str(), ShortJti(claims.jti).c_str(),
              code.empty() ? "ok" : code.c_str());
    if (!code.empty()) {
      SendErrorAndClose(v, code, kCloseAuth);
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(v.mutex);
      v.jti = claims.jti;
      v.name = claims.name;
      v.expSec = claims.exp;
    }
    return SendJson(v, Json{{"type", "renew-ok"}, {"payload", {{"scopes", claims.scopes}}}});
  }

  // "live.subscribe": the arguments, the viewer's allowed sources and the snapshots they ask for,
  // then the new subscription in place of the old one and the answer. An error leaves the old
  // subscription as it was.
  bool Subscribe(const Json& payload) {
    const SubscribeArgs args = ParseSubscribeArgs(payload);
    std::string code = args.code;
    if (code.empty()) {
      std::lock_guard<std::recursive_mutex> cache(state_.cacheMutex);
      BindOwnSource(args.source);
      const SubscribePlan plan = PlanSubscribe(args, SubscriptionsOf(state_, *viewer_), !viewer_->shareId.empty());
      code = plan.code;
      if (code.empty()) ApplySubscription(*viewer_, args, BuildSnapshots(plan), Steady());
    }
    if (!code.empty()) return SendError(code);
    return SendJson(*viewer_,
                    Json{{"type", "subscribe-ok"}, {"payload", {{"maxHz", args.rate}, {"fromSeq", args.fromSeq}}}});
  }

  // A viewer without a share that is bound to no source yet binds to the first live one, the named
  // one when it named one. cacheMutex held.
  void BindOwnSource(const std::string& named) {
    Viewer& v = *viewer_;
    if (!v.shareId.empty()) return;
    std::lock_guard<std::mutex> lock(v.mutex);
    if (!v.boundSource.boundSource.empty()) return;
    for (const auto& [key, entry] : state_.sourceCache) {
      if (entry.ended || (!named.empty() && key != named)) continue;
      v.boundSource = Subscription{key, key, entry.cacheGeneration, entry.streamDeclaration, false, entry.lastSeq};
      return;
    }
  }

  // cacheMutex held.
  std::vector<SourceSnapshot> BuildSnapshots(const SubscribePlan& plan) {
    std::vector<SourceSnapshot> snapshots;
    for (const SnapshotRequest& r : plan.snapshots) {
      snapshots.push_back(
          {r.subscription.boundSource, BuildSubscribeSnapshot(state_, r.subscription, r.fromSeq, r.resumed)});
    }
    return snapshots;
  }

  void End() {
    Viewer& v = *viewer_;
    uint64_t bytes;
    {
      std::lock_guard<std::mutex> lock(v.mutex);
      v.closed = true;
      bytes = v.bytesSent;
    }
    CloseSocket();
    {
      std::lock_guard<std::mutex> lock(state_.mutex);
      RemoveFrom(state_.viewers, viewer_.get());
    }
    LogPrintf("[remote] bye ip=%s jti=%s bytes=%llu\n", ip_.c_str(), ShortJti(v.jti).c_str(),
              static_cast<unsigned long long>(bytes));
    EmitListenerStatus(state_);
  }

  State& state_;
  ViewerPtr viewer_;
  std::string ip_;
  std::string buffer_;  // the read buffer, kept across reads
  int64_t deadline_ = 0;
};

void SessionThreadBody(State& state, ViewerPtr viewer, std::string ip, int64_t deadlineMs,
                       std::shared_ptr<std::atomic<bool>> done) {
  try {
    Session(state, std::move(viewer), std::move(ip), deadlineMs).Run();
  } catch (const std::exception& e) {
    LogPrintf("[remote] viewer session failed: %s\n", e.what());
  } catch (...) {
    LogPrintf("[remote] viewer session failed\n");
  }
  done->store(true);
}

void AcceptThread(State& state) {
  int listenFd, wakeFd;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    listenFd = state.listenSocket;
    wakeFd = state.wakeFds[0];
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.stopping) return;
    }
    net::WaitResult wait = net::WaitReadable(listenFd, wakeFd, kAddressRefreshMs);
    if (wait == net::WaitResult::Woken || wait == net::WaitResult::Failed) return;
    if (wait == net::WaitResult::TimedOut) {
      std::vector<LanAddress> fresh = state.addressProvider();
      std::string category = platform::netinfo::GetNetworkCategory();
      bool changed;
      {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.stopping) return;
        changed = fresh != state.addresses || category != state.networkCategory;
        state.addresses = std::move(fresh);
        state.networkCategory = std::move(category);
      }
      if (changed) EmitListenerStatus(state);
      continue;
    }
    int fd = net::AcceptConnection(listenFd);
    if (fd < 0) continue;
    // Viewers' requests and the events pushed to them are small and follow one another: Nagle's
    // wait for a delayed ACK would hold each one back.
    net::SetNoDelay(fd);
    const std::string ip = net::PeerIpv4(fd);
    std::vector<std::thread> finished;
    bool refused = false, locked = false;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.stopping) {
        net::CloseSocket(fd);
        return;
      }
      // Ended sessions are joined as new ones come, so their threads do not pile up.
      for (auto it = state.viewerThreads.begin(); it != state.viewerThreads.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(it->thread));
          it = state.viewerThreads.erase(it);
        } else {
          ++it;
        }
      }
      // A locked address is turned away before it can hold a slot; one address never holds more
      // than its share of the slots, so others are still admitted while it stalls.
      const int fromAddress = static_cast<int>(std::count_if(
          state.connecting.begin(), state.connecting.end(), [&](const ViewerPtr& v) { return v->ip == ip; }));
      if (!IsAdmitted(state, ip, state.clock.steadyMs())) {
        refused = locked = true;
      } else if (state.pendingHandshakes >= kMaxPendingHandshakes || fromAddress >= kMaxPendingHandshakesPerAddress) {
        refused = true;
      } else {
        auto viewer = std::make_shared<Viewer>();
        viewer->socket = fd;
        viewer->ip = ip;
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
          const int64_t deadline = state.clock.steadyMs() + kHandshakeDeadlineMs;
          std::thread t(SessionThreadBody, std::ref(state), viewer, ip, deadline, done);
          ++state.pendingHandshakes;
          state.connecting.push_back(viewer);
          state.viewerThreads.push_back({std::move(t), done});
        } catch (...) {
          refused = true;
        }
      }
    }
    if (refused) net::CloseSocket(fd);
    if (locked) LogPrintf("[remote] handshake rejected ip=%s\n", ip.c_str());
    for (std::thread& t : finished) t.join();
  }
}

bool ToSeq(double d, int64_t* out) {
  if (std::isnan(d) || d < 0) return false;
  *out = d >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(d);
  return true;
}

}  // namespace

bool ReadSeqNumber(const Json& value, int64_t* out) {
  if (value.is_number_unsigned()) {
    *out = static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), std::numeric_limits<int64_t>::max()));
    return true;
  }
  if (value.is_number_integer()) {
    if (value.get<int64_t>() < 0) return false;
    *out = value.get<int64_t>();
    return true;
  }
  if (value.is_number_float()) return ToSeq(value.get<double>(), out);
  return false;
}

SubscribeArgs ParseSubscribeArgs(const Json& payload) {
  SubscribeArgs args;
  auto member = [&](const char* key) -> const Json* {
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
  };
  if (const Json* hz = member("maxHz")) {
    if (!hz->is_number()) {
      args.code = kCodeSubscribeInvalid;
      return args;
    }
    // Clamped as a double first: a huge, infinite or NaN value never reaches an integer cast.
    const double d = hz->get<double>();
    args.rate = !(d >= 1) ? 1 : d > kMaxRate ? kMaxRate : static_cast<int32_t>(d);
  }
  const Json* source = member("source");
  const Json* from = member("fromSeq");
  const Json* resume = member("resume");
  if ((source && !source->is_string()) || (from && !from->is_number()) || (resume && !resume->is_object())) {
    args.code = kCodeSubscribeInvalid;
    return args;
  }
  if (source) args.source = source->get<std::string>();
  if (from && !ReadSeqNumber(*from, &args.fromSeq)) args.code = kCodeSubscribeInvalid;
  if (resume) args.resume = *resume;
  return args;
}

ViewerHello ParseViewerHello(const std::string& text) {
  const Json message = Json::parse(text, nullptr, false);
  const Json& payload = PayloadOf(message);
  ViewerHello hello;
  hello.token = StringMember(payload, "token");
  auto protocol = payload.find("protocol");
  hello.viewer = StringMember(message, "type") == "hello" && StringMember(payload, "role") == "viewer" &&
                 protocol != payload.end() && protocol->is_number_integer() && *protocol == 2;
  return hello;
}

SubscribePlan PlanSubscribe(const SubscribeArgs& args, const std::vector<Subscription>& allowed, bool hasShare) {
  auto nameOf = [](const Subscription& s) { return s.boundSource.empty() ? s.requestedSource : s.boundSource; };
  auto isNamed = [&](const Subscription& s) { return nameOf(s) == args.source || s.requestedSource == args.source; };
  if (hasShare && allowed.empty()) return {kCodeShareSourcesRequired, {}};
  if (!args.source.empty() && std::none_of(allowed.begin(), allowed.end(), isNamed)) return {kCodeScopeDenied, {}};
  SubscribePlan plan;
  for (const Subscription& s : allowed) {
    const std::string name = nameOf(s);
    if (name.empty() || (!args.source.empty() && !isNamed(s))) continue;
    SnapshotRequest request{s, args.fromSeq, false};
    if (args.resume.is_object()) {
      auto position = args.resume.find(name);
      request.resumed = position != args.resume.end();
      if (request.resumed && !ReadSeqNumber(*position, &request.fromSeq)) return {kCodeSubscribeInvalid, {}};
    }
    plan.snapshots.push_back(std::move(request));
  }
  return plan;
}

std::optional<Json> PumpOutbound(State& state, Viewer& viewer) {
  std::lock_guard<std::mutex> lock(viewer.mutex);
  if (viewer.closed || !viewer.subscribed) return std::nullopt;
  const int64_t now = state.clock.steadyMs();
  if (!viewer.windowStarted || now - viewer.windowStartMs >= 1000) {
    viewer.windowStarted = true;
    viewer.windowStartMs = now;
    viewer.windowBytes = 0;
    viewer.sentInWindow = 0;
    viewer.receivedInWindow = 0;
  }
  if (now < viewer.nextSendAtMs) return std::nullopt;
  const bool control = !viewer.controlQueue.empty();
  std::deque<QueuedMessage>& queue = control ? viewer.controlQueue : viewer.frameQueue;
  if (queue.empty()) return std::nullopt;
  const uint64_t size = CompactSize(queue.front().message.Doc());
  if (viewer.windowBytes != 0 && viewer.windowBytes + size > kWindowByteBudget) {
    viewer.nextSendAtMs = viewer.windowStartMs + 1000;
    return std::nullopt;
  }
  viewer.windowBytes += size;
  viewer.bytesSent += size;
  ++viewer.sentInWindow;
  viewer.nextSendAtMs = now + 1000 / std::max(1, viewer.rate);
  viewer.lastSendAtMs = now;
  Json message = queue.front().message.TakeDoc();
  if (!control) viewer.frameQueueBytes -= std::min(viewer.frameQueueBytes, queue.front().size);
  queue.pop_front();
  return message;
}

bool HostMatchesListener(const State& state, const std::string& host) {
  for (const LanAddress& a : state.addresses) {
    if (host == a.ip + ":" + std::to_string(state.boundPort)) return true;
  }
  return false;
}

std::string ShortJti(const std::string& jti) { return jti.substr(0, 8); }

void CloseViewer(Viewer& viewer, uint16_t code, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(viewer.mutex);
    viewer.closed = true;
  }
  std::lock_guard<std::mutex> lock(viewer.writeLock);
  if (viewer.socket < 0) return;
  WsSendClose(viewer.socket, code, reason);
  net::ShutdownSocket(viewer.socket);
}

namespace {

void StopListenerLocked(State& state) {
  std::vector<ViewerPtr> viewers, connecting;
  std::thread accept;
  int listenFd, wake[2];
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.stopping = true;
    state.listening = false;
    viewers = std::move(state.viewers);
    state.viewers.clear();
    connecting = state.connecting;
    accept = std::move(state.acceptThread);
    listenFd = std::exchange(state.listenSocket, -1);
    wake[0] = std::exchange(state.wakeFds[0], -1);
    wake[1] = std::exchange(state.wakeFds[1], -1);
    state.boundPort = 0;
  }
  if (wake[1] >= 0) net::WakeUp(wake[1]);
  for (const ViewerPtr& v : viewers) CloseViewer(*v, kCloseDisabled, "remote_access_disabled");
  // Connections still in their handshake are only woken: they end without a viewer.
  for (const ViewerPtr& v : connecting) {
    std::lock_guard<std::mutex> lock(v->writeLock);
    if (v->socket >= 0) net::ShutdownSocket(v->socket);
  }
  if (accept.joinable()) accept.join();
  if (listenFd >= 0) net::CloseSocket(listenFd);
  if (wake[0] >= 0) net::CloseSocket(wake[0]);
  if (wake[1] >= 0) net::CloseSocket(wake[1]);
  std::vector<SessionThread> threads;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    threads = std::move(state.viewerThreads);
    state.viewerThreads.clear();
  }
  for (SessionThread& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace

void StopListener(State& state) {
  std::lock_guard<std::mutex> lock(state.startStopLock);
  StopListenerLocked(state);
}

std::string StartListener(State& state) {
  std::lock_guard<std::mutex> guard(state.startStopLock);
  StopListenerLocked(state);
  std::vector<LanAddress> fresh = state.addressProvider();
  int32_t port;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    port = state.port < 0 ? 0 : state.port;
  }
  uint16_t bound = 0;
  int fd = port > 65535 ? -1 : net::ListenAnyIpv4(static_cast<uint16_t>(port), kBacklog, &bound);
  int wake[2] = {-1, -1};
  if (fd >= 0 && !net::MakeWakePipe(wake)) {
    net::CloseSocket(fd);
    fd = -1;
  }
  if (fd < 0) {
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.enabled = true;
      state.listening = false;
      state.lastError = "E_REMOTE_BIND";
      state.addresses = std::move(fresh);
      state.boundPort = 0;
    }
    LogPrintf("[remote] bind %d failed: E_REMOTE_BIND\n", port);
    return "E_REMOTE_BIND";
  }
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.listenSocket = fd;
    state.wakeFds[0] = wake[0];
    state.wakeFds[1] = wake[1];
    state.boundPort = bound;
    state.listening = true;
    state.lastError.clear();
    state.enabled = true;
    state.addresses = std::move(fresh);
    state.stopping = false;
    state.acceptThread = std::thread(AcceptThread, std::ref(state));
  }
  LogPrintf("[remote] listening 0.0.0.0:%d\n", static_cast<int>(bound));
  return "";
}

int64_t IdleLimitFromTestSetting(const char* seconds) {
  if (!seconds || !*seconds) return kViewerIdleLimitMs;
  const std::string text = seconds;
  const bool valid = text.size() <= 2 && text.find_first_not_of("0123456789") == std::string::npos &&
                     std::stoi(text) >= 1 && std::stoi(text) * 1000 <= kViewerIdleLimitMs;
  if (!valid) {
    LogPrintf("[remote] QVN_REMOTE_TEST_IDLE_SECONDS ignored: only 1 to 60 seconds are taken\n");
    return kViewerIdleLimitMs;
  }
  LogPrintf("[remote] test idle bound %s s\n", text.c_str());
  return std::stoi(text) * 1000;
}

void Start(State& state) {
  state.idleLimitMs = IdleLimitFromTestSetting(std::getenv("QVN_REMOTE_TEST_IDLE_SECONDS"));
  std::string path;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.settingsPath.empty()) state.settingsPath = RemoteSettingsPath();
    path = state.settingsPath;
  }
  const RemoteSettings settings = LoadRemoteSettings(path);
  if (settings.port != 0 && settings.port != kRemotePort) SaveRemoteSettings(path, settings.enabled, kRemotePort);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.port = kRemotePort;
  }
  if (!settings.enabled) return;
  LogPrintf("[remote] network %s\n", platform::netinfo::GetNetworkCategory().c_str());
  StartListener(state);
  EmitListenerStatus(state);
}

void Shutdown(State& state) {
  StopListener(state);
  std::lock_guard<std::mutex> lock(state.mutex);
  state.listening = false;
}

}  // namespace remote
