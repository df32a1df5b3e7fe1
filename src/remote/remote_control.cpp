/*
 * Answers the page's "remote." requests: status reports, switching remote access on and off,
 * registering shares, revocation, kicking viewers, and forwarding viewer connect, renew and
 * disconnect calls. Each handler reads or changes the shared State under its mutex in short
 * sections, and shares under cacheMutex, never both at once. Listener starts, stops and viewer
 * closes happen only after the state mutex is released. Status is built from the same State the
 * listener threads update. RegisterRemoteRows wires each route to a handler after checking member
 * types and clamping numbers.
 */
#include "remote/remote_control.h"

#include <climits>
#include <initializer_list>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "bridge/rpc_routes.h"
#include "platform/files.h"
#include "remote/out_conn.h"
#include "remote/remote_listener.h"
#include "remote/remote_wire.h"

namespace remote {

namespace {

std::string AccountOf(const std::string& subject) {
  // Strips a leading "user:" prefix only at position 0, so "user:abc" gives "abc" while "abc" and
  // "x user:abc" pass through unchanged.
  return subject.rfind("user:", 0) == 0 ? subject.substr(5) : subject;
}

// The settings path, computed once (state mutex held).
std::string SettingsPathLocked(State& state) {
  // The path is looked up on first use and cached in the state, so later calls return the stored
  // value.
  if (state.settingsPath.empty()) state.settingsPath = RemoteSettingsPath();
  return state.settingsPath;
}

}  // namespace

// Takes each viewer's own mutex while the state mutex is already held, so that lock order must be
// kept everywhere.
Json BuildViewerList(State& state) {
  Json list = Json::array();
  for (const ViewerPtr& v : state.viewers) {
    // These fields are read without the viewer's mutex; only the traffic counters below are taken
    // under it.
    Json info = {{"viewerId", v->connId}, {"name", v->name}, {"account", AccountOf(v->subject)},
                 {"shareId", v->shareId}, {"ip", v->ip}, {"sinceMs", v->connectedAtMs}};
    std::lock_guard<std::mutex> lock(v->mutex);
    info["bytes"] = v->bytesSent;
    // "hz" is the count of messages sent in the current one-second window and is omitted until a
    // window has started.
    if (v->windowStarted) info["hz"] = v->sentInWindow;
    list.push_back(std::move(info));
  }
  return list;
}

// Caller holds the state mutex; BuildViewerList relies on it.
Json BuildStatus(State& state) {
  Json addresses = Json::array();
  for (const LanAddress& a : state.addresses) addresses.push_back({{"ip", a.ip}, {"kind", a.kind}});
  Json status = {{"enabled", state.enabled},
                 {"port", state.listening && state.boundPort > 0 ? Json(state.boundPort) : Json(nullptr)},
                 {"addresses", std::move(addresses)},
                 {"viewers", BuildViewerList(state)},
                 {"networkCategory", state.networkCategory.empty() ? "unknown" : state.networkCategory}};
  if (!state.lastError.empty()) status["error"] = state.lastError;
  return status;
}

Json HandleStatus(State& state) {
  // The network category is queried before the mutex is taken, keeping the platform call outside
  // the lock.
  const std::string category = platform::netinfo::GetNetworkCategory();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.networkCategory = category;
  return BuildStatus(state);
}

void SendListenerStatusEvent(State& state) {
  // HandleStatus releases the state mutex before the event is sent.
  Json status = HandleStatus(state);
  status["type"] = "remote.listener";
  SendEvent(state, DumpCompact(status));
}

// A page that connects is told the status at once, on or off, so it never shows a stale one.
void OnPageConnected(State& state) { EmitListenerStatus(state); }

// The requested port is only logged when it differs; the listener and the file always use
// kRemotePort.
std::string HandleSetEnabled(State& state, bool enabled, int32_t port) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    path = SettingsPathLocked(state);
  }
  if (port > 0 && port != kRemotePort) {
    LogPrintf("[remote] ignoring requested port %d; fixed port is %d\n", static_cast<int>(port), kRemotePort);
  }
  // The file first: a switch that would not survive a restart is not made at all, so the
  // listener, the answer and the file never disagree (a listener on every interface that the
  // page was told is off would come back at the next start).
  if (int error = SaveRemoteSettings(path, enabled, kRemotePort); error != 0) {
    const std::string text = platform::WithCause("remote access setting not saved", platform::DiskErrorCause(error));
    LogPrintf("[remote] %s\n", text.c_str());
    return text;
  }
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.port = kRemotePort;
    state.enabled = enabled;
    // Turning remote access off drops any earlier bind error so the status no longer reports it.
    if (!enabled) state.lastError.clear();
  }
  if (enabled) {
    LogPrintf("[remote] network %s\n", platform::netinfo::GetNetworkCategory().c_str());
    // StartListener's result is not checked here: a bind failure is left in lastError and reaches
    // the page through the status event.
    StartListener(state);
  } else {
    StopListener(state);
  }
  EmitListenerStatus(state);
  return {};
}

namespace {

constexpr const char kShareIdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
// Source names allow '.', '@' and '#' on top of the share id characters.
constexpr const char kSourceAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.@#";

// True only for a nonempty text no longer than maxBytes whose every byte is in the alphabet.
bool IsNameOf(const std::string& text, size_t maxBytes, const char* alphabet) {
  return !text.empty() && text.size() <= maxBytes && text.find_first_not_of(alphabet) == std::string::npos;
}

Json ShareError(const char* code) { return {{"ok", false}, {"error", code}}; }

}  // namespace

Json HandleShareSources(State& state, const Json& payload) {
  if (!payload.is_object()) return ShareError("E_SHARE_SOURCES_INVALID");
  auto id = payload.find("shareId");
  auto sources = payload.find("sources");
  if (id == payload.end() || !id->is_string() || sources == payload.end() || !sources->is_array()) {
    return ShareError("E_SHARE_SOURCES_INVALID");
  }
  const std::string shareId = id->get<std::string>();
  if (!IsNameOf(shareId, 64, kShareIdAlphabet)) return ShareError("E_SHARE_SOURCES_INVALID");
  // Between 1 and kMaxShareSources (32) entries are accepted.
  if (sources->empty() || sources->size() > kMaxShareSources) return ShareError("E_SHARE_SOURCES_INVALID");
  // A set removes duplicates, so ["a","a"] registers the single source "a" and matches an existing
  // share holding only "a".
  std::set<std::string> names;
  for (const Json& element : *sources) {
    if (!element.is_string() || !IsNameOf(element.get_ref<const std::string&>(), 256, kSourceAlphabet)) {
      return ShareError("E_SHARE_SOURCES_INVALID");
    }
    names.insert(element.get<std::string>());
  }
  // The revocation list lives under the state mutex and the shares under cacheMutex; the mutexes
  // are taken one after the other, and a share revoked in between is dropped again below.
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (IsShareRevoked(state, shareId)) return ShareError("E_TOKEN_REVOKED");
  }
  {
    std::lock_guard<std::recursive_mutex> cache(state.cacheMutex);
    auto existing = state.shares.find(shareId);
    if (existing != state.shares.end()) {
      std::set<std::string> have;
      for (const Subscription& s : existing->second) have.insert(s.requestedSource);
      // An existing share can only be repeated with exactly the same source set; any other set is
      // refused rather than merged.
      if (have != names) return ShareError("E_SHARE_SOURCES_LOCKED");
      // The same share again: each source whose run ended follows a new run, if one is live.
      for (Subscription& s : existing->second) BindShareSource(state, s);
      return Json{{"ok", true}};
    }
    // The share limit applies only to new shares; repeats of an existing one pass above.
    if (state.shares.size() >= kMaxShares) return ShareError("E_SHARE_LIMIT");
    std::vector<Subscription> entries;
    for (const std::string& name : names) {
      Subscription s;
      s.requestedSource = name;
      BindShareSource(state, s);
      entries.push_back(std::move(s));
    }
    state.shares.emplace(shareId, std::move(entries));
  }
  bool revokedMeanwhile;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    revokedMeanwhile = IsShareRevoked(state, shareId);
  }
  if (revokedMeanwhile) {
    std::lock_guard<std::recursive_mutex> cache(state.cacheMutex);
    state.shares.erase(shareId);
    return ShareError("E_TOKEN_REVOKED");
  }
  return {{"ok", true}};
}

Json HandleRevoke(State& state, const Json& payload) {
  const bool all = payload.value("all", false);
  // revokedAtMs is in milliseconds; a missing or zero value falls back to the server clock below.
  const int64_t revokedAtMs = payload.contains("revokedAtMs") ? payload["revokedAtMs"].get<int64_t>() : 0;
  std::vector<std::string> shareIds;
  if (auto it = payload.find("shareIds"); it != payload.end() && it->is_array()) {
    for (const Json& e : *it) {
      if (e.is_string() && !e.get_ref<const std::string&>().empty()) shareIds.push_back(e.get<std::string>());
    }
  }
  if (auto it = payload.find("jtis"); it != payload.end() && it->is_array()) {
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const Json& e : *it) {
      if (e.is_string()) state.revokedJtis.push_back(e.get<std::string>());
    }
  }
  std::vector<ViewerPtr> picked;
  {
    // Example: revokedAtMs 5000 gives t = 5 seconds; any value below 1 uses the server's current
    // second.
    const int64_t t = revokedAtMs < 1 ? ServerNowSec(state) : revokedAtMs / 1000;
    std::lock_guard<std::mutex> lock(state.mutex);
    // The revoke-before time only moves forward, so an older "all" revocation never narrows a
    // newer one.
    if (all && t > state.revokedBeforeSec) state.revokedBeforeSec = t;
    for (const std::string& id : shareIds) {
      // Already revoked ids are skipped, so the list holds each id once.
      if (!IsShareRevoked(state, id)) state.revokedShareIds.push_back(id);
    }
    for (const ViewerPtr& v : state.viewers) {
      // Without "all", a viewer is closed if its share is revoked now or was revoked earlier.
      if (all || (!v->shareId.empty() && IsShareRevoked(state, v->shareId))) picked.push_back(v);
    }
  }
  // Closes are sent after the state mutex is released, as CloseViewer takes the viewer's locks and
  // writes to the socket.
  for (const ViewerPtr& v : picked) CloseViewer(*v, kCloseDenied, "revoked");
  {
    std::lock_guard<std::recursive_mutex> cache(state.cacheMutex);
    if (all) {
      state.shares.clear();
    } else {
      for (const std::string& id : shareIds) state.shares.erase(id);
    }
  }
  // "closed" counts the viewers picked for closing, whether or not their sockets were still open.
  return {{"ok", true}, {"closed", picked.size()}};
}

void HandleKick(State& state, const std::string& viewerId) {
  ViewerPtr found;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const ViewerPtr& v : state.viewers) {
      if (v->connId == viewerId) found = v;
    }
  }
  // An unknown viewer id does nothing.
  if (found) CloseViewer(*found, kCloseDenied, "kicked");
}

namespace {

// The type error of the first listed member present with the wrong kind, or "".
bool CheckTypes(const RpcRequest& r, std::initializer_list<const char*> strings,
                std::initializer_list<const char*> numbers, std::initializer_list<const char*> booleans = {}) {
  // A null payload is accepted as having no members; any other non-object is refused.
  if (!r.payload.is_null() && !r.payload.is_object()) {
    r.ReplyError("invalid parameters");
    return false;
  }
  PayloadReader reader(r.payload);
  for (const char* key : strings) reader.String(key);
  for (const char* key : booleans) reader.Bool(key);
  // Numbers are checked only after the string and boolean members pass, so one error text is
  // reported.
  std::string error = reader.ok() ? NumberTypeError(r.payload, numbers) : reader.Error();
  // The error reply is sent here; callers only return on false.
  if (!error.empty()) r.ReplyError(error);
  return error.empty();
}

int32_t Int32Member(const Json& payload, const char* key, int32_t fallback) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number()) return fallback;
  // Clamped as a double before the cast; 3e9 gives INT32_MAX, 2.9 truncates to 2.
  const double d = it->get<double>();
  if (!(d > -2147483648.0)) return INT32_MIN;
  if (!(d < 2147483647.0)) return INT32_MAX;
  return static_cast<int32_t>(d);
}

}  // namespace

// Uses the process-wide state from GetState.
void RegisterRemoteRows(RpcRouteTable& routes) { RegisterRemoteRows(routes, GetState()); }

void RegisterRemoteRows(RpcRouteTable& routes, State& state) {
  // The routes keep a raw pointer, so the state must outlive the route table.
  State* s = &state;
  routes.Register({"remote.status"}, [s](const RpcRequest& r) { r.Reply(HandleStatus(*s)); });
  routes.Register({"remote.setEnabled"}, [s](const RpcRequest& r) {
    if (!CheckTypes(r, {}, {"port"}, {"enabled"})) return;
    const std::string error =
        HandleSetEnabled(*s, PayloadReader(r.payload).Bool("enabled"), Int32Member(r.payload, "port", 0));
    if (!error.empty()) return r.ReplyError(error);
    r.Reply(HandleStatus(*s));
  });
  routes.Register({"remote.shareSources"}, [s](const RpcRequest& r) {
    Json result = HandleShareSources(*s, r.payload);
    // Only {"ok":true} is returned on success; any other members of the result are dropped.
    if (result.value("ok", false)) return r.Reply(Json{{"ok", true}});
    r.ReplyError(result.value("error", std::string("E_SHARE_SOURCES_INVALID")));
  });
  routes.Register({"remote.revoke"}, [s](const RpcRequest& r) {
    if (!CheckTypes(r, {}, {"revokedAtMs"}, {"all"})) return;
    // A null payload becomes an empty object so HandleRevoke can look members up.
    Json payload = r.payload.is_object() ? r.payload : Json::object();
    if (payload.contains("revokedAtMs")) {
      const double d = payload["revokedAtMs"].get<double>();
      // Clamped to the int64 range before HandleRevoke reads it with get<int64_t>.
      payload["revokedAtMs"] = d < -9.2e18 ? INT64_MIN : d > 9.2e18 ? INT64_MAX : static_cast<int64_t>(d);
    }
    r.Reply(HandleRevoke(*s, payload));
  });
  routes.Register({"remote.kick"}, [s](const RpcRequest& r) {
    if (!CheckTypes(r, {"viewerId"}, {})) return;
    HandleKick(*s, PayloadReader(r.payload).String("viewerId"));
    r.Reply(Json{{"ok", true}});
  });
  routes.Register({"remote.connect"}, [s](const RpcRequest& r) {
    if (!CheckTypes(r, {"token", "connectionId"}, {"maxHz"})) return;
    std::vector<std::string> addresses;
    if (auto it = r.payload.find("addr"); it != r.payload.end() && it->is_array()) {
      for (const Json& a : *it) {
        if (a.is_string()) addresses.push_back(a.get<std::string>());
      }
    }
    auto resume = r.payload.find("resume");
    // A resume member that is not an object is treated as empty.
    const Json resumeObject = resume != r.payload.end() && resume->is_object() ? *resume : Json::object();
    PayloadReader reader(r.payload);
    const std::string connectionId = reader.String("connectionId");
    const std::string error = HandleConnect(*s, connectionId, reader.String("token"), addresses, resumeObject,
                                            Int32Member(r.payload, "maxHz", 20));
    if (!error.empty()) return r.ReplyError(error);
    r.Reply(Json{{"ok", true}, {"connectionId", connectionId}});
  });
  routes.Register({"remote.renew"}, [s](const RpcRequest& r) {
    if (!CheckTypes(r, {"token", "connectionId"}, {})) return;
    PayloadReader reader(r.payload);
    const std::string error = HandleRenew(*s, reader.String("connectionId"), reader.String("token"));
    if (!error.empty()) return r.ReplyError(error);
    r.Reply(Json{{"ok", true}});
  });
  routes.Register({"remote.disconnect"}, [s](const RpcRequest& r) {
    if (!CheckTypes(r, {"connectionId"}, {})) return;
    HandleDisconnect(*s, PayloadReader(r.payload).String("connectionId"));
    r.Reply(Json{{"ok", true}});
  });
}

}  // namespace remote
