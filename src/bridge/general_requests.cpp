// The general rows of the dispatcher: hello, window state, file chunks, desktop hand-offs,
// plugin arming and developer mode.
#include "bridge/general_requests.h"

#include <memory>
#include <exception>

#include "base/constants.h"
#include "base/strings.h"
#include "base/version.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/base64.h"
#include "bridge/rpc_dispatch.h"
#include "base/json.h"
#include "bridge/tokens/token_format.h"
#include "platform/files.h"
#include "platform/shell.h"

using nlohmann::json;

namespace {


// A desktop hand-off that throws (it starts a process and a reaper thread) counts as failed.
template <typename Fn>
bool HandOff(const Fn& fn, const std::string& target) {
  // Any exception from the hand-off becomes false here, so it never leaves the worker thread's
  // lambda that calls this.
  try {
    return fn(target);
  } catch (...) {
    return false;
  }
}

}  // namespace

bool RevealInFolder(const std::string& path) {
  // The folder is everything before the last slash: "/a/b.txt" gives "/a", "/x" gives "/", and a
  // bare "b.txt" gives ".".
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // A leading '-' would read as an option to the opener.
  if (!folder.empty() && folder[0] == '-') folder = "./" + folder;
  return platform::OpenExternal(folder);
}

bool IsPluginIdText(std::string_view id) {
  // Accepts 1 to 64 characters of lowercase letters, digits, '-' and '.'; an uppercase letter or
  // '_' rejects the whole id.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

// Exactly 64 lowercase hex digits, the form HexLower gives for 32 bytes.
bool IsPackageSha256(std::string_view hash) { return IsLowerHex(hash, 64); }

json RpcDispatch::MakeHelloReply() const {
  // Besides fixed protocol fields, the reply carries the current developer mode and whatever
  // version setAppVersion last stored.
  json data = {
      {"protocol", 2},
      {"platform", PluginPlatformName()},
      {"hardened", true},
      {"capabilities",
       {"hello", "tokenInHello", "originCheck", "hostCheck", "pluginDeveloperMode", "authDeviceProof",
        "getAuthDeviceIdentity", "signAuthDeviceChallenge", "startRealtimePlugin", "bmsTelemetryUrl",
        "stopRealtimePlugin", "stagePluginPackage", "unstagePluginPackage", "nativePluginPack",
        "nativePluginInputStream", "armPluginRpc", "rt.publish", "remote.status", "remote.setEnabled",
        "remote.shareSources", "remoteShareSources", "remote.revoke", "remote.kick", "remote.connect",
        "remote.renew", "remote.disconnect", "shell.openExternal"}},
      {"pluginDeveloperMode", developerMode_.load()},
      {"nativeVersion", GetExeProductVersion()},
      {"appVersion", appVersion_},
  };
  // Each identifier is added only when the registry returns a non-empty one, so the page must
  // handle both being absent.
  std::string installationId = Registry().InstallationId();
  if (!installationId.empty()) data["installationId"] = installationId;
  std::string sessionHandle = Registry().InstanceId();
  if (!sessionHandle.empty()) data["sessionHandle"] = sessionHandle;
  return data;
}

void RpcDispatch::SetDeveloperModeTitle(bool on) {
  // Without a window host the title is left alone and no error is raised.
  if (windows_) windows_->SetDeveloperModeTitle(on);
}

void RpcDispatch::RegisterGeneralRows() {
  // Adapts a member handler taking (id, payload) into a route callback taking the whole request;
  // each route captures this dispatcher.
  auto row = [this](void (RpcDispatch::*handler)(const json&, const json&)) {
    return [this, handler](const RpcRequest& r) { (this->*handler)(r.id, r.payload); };
  };
  routes_.Register({"setAppVersion"}, row(&RpcDispatch::HandleSetAppVersion));
  routes_.Register({"setAlwaysOnTop"}, row(&RpcDispatch::HandleSetAlwaysOnTop));
  // Both names reach the same handler.
  routes_.Register({"isAlwaysOnTop", "getAlwaysOnTop"}, row(&RpcDispatch::HandleIsAlwaysOnTop));
  routes_.Register({"toggleFullscreenNative"}, [this](const RpcRequest& r) { HandleToggleFullscreen(r.id); });
  // Acknowledged without reading the payload.
  routes_.Register({"setUILanguage"}, [](const RpcRequest& r) { r.Reply({{"success", true}}); });
  routes_.Register({"appendFileChunk"}, row(&RpcDispatch::HandleAppendFileChunk));
  routes_.Register({"shareFile"}, row(&RpcDispatch::HandleShareFile));
  routes_.Register({"shell.openExternal"}, row(&RpcDispatch::HandleOpenExternal));
  routes_.Register({"hello"}, [this](const RpcRequest& r) { r.Reply(MakeHelloReply()); });
  routes_.Register({"applyRpcRevocations"}, row(&RpcDispatch::HandleApplyRevocations));
  routes_.Register({"armPluginRpc"}, row(&RpcDispatch::HandleArmPluginRpc));
  routes_.Register({"getPluginDeveloperMode"},
                   [this](const RpcRequest& r) { r.Reply({{"enabled", developerMode_.load()}}); });
  routes_.Register({"setPluginDeveloperMode"}, row(&RpcDispatch::HandleSetDeveloperMode));
  // Where the log is, so the page can tell the user which file to look at or send.
  routes_.Register({"getLogPath"}, [](const RpcRequest& r) {
    std::string path = LogFilePath();
    // No attached log file gives an error reply rather than an empty path.
    if (path.empty()) return r.ReplyError("no log file (standard output is the log)");
    r.Reply({{"path", path}});
  });
}

void RpcDispatch::HandleSetAppVersion(const json& id, const json& payload) {
  auto it = payload.find("version");
  // A missing or non-string version keeps the previous one, which is still echoed back.
  if (it != payload.end() && it->is_string()) appVersion_ = it->get<std::string>();
  Reply(id, {{"version", appVersion_}});
}

void RpcDispatch::HandleSetAlwaysOnTop(const json& id, const json& payload) {
  PayloadReader r(payload);
  std::string name = r.String("name");
  bool wanted = true;
  // The first of these keys that is present decides and the rest are ignored; a present
  // non-boolean marks the reader failed, answered at the ok check, and with none present the
  // window is made topmost.
  for (const char* key : {"alwaysOnTop", "topmost", "enabled"}) {
    if (r.Has(key)) {
      wanted = r.Bool(key, true);
      break;
    }
  }
  if (!r.ok()) return ReplyError(id, r.Error());
  if (!windows_ || !windows_->SetAlwaysOnTop(name, wanted)) {
    return ReplyError(id, "No valid window found for setAlwaysOnTop");
  }
  Reply(id, {{"success", true}, {"alwaysOnTop", wanted}});
}

void RpcDispatch::HandleIsAlwaysOnTop(const json& id, const json& payload) {
  PayloadReader r(payload);
  std::string name = r.String("name");
  if (!r.ok()) return ReplyError(id, r.Error());
  // No window host reads as not topmost rather than as an error.
  bool topmost = windows_ && windows_->IsAlwaysOnTop(name);
  Reply(id, {{"success", true}, {"alwaysOnTop", topmost}});
}

void RpcDispatch::HandleToggleFullscreen(const json& id) {
  // The page is answered before the toggle runs, whether or not the window takes it.
  if (windows_) windows_->ToggleFullscreen();
  Reply(id, {{"success", true}});
}

void RpcDispatch::HandleAppendFileChunk(const json& id, const json& payload) {
  PayloadReader r(payload);
  std::string path = r.String("path");
  std::string base64 = r.String("base64");
  // A missing first counts as false and goes to AppendToFile unchanged.
  bool first = r.Bool("first");
  if (!r.ok()) return ReplyError(id, r.Error());
  if (path.empty() || base64.empty()) return ReplyError(id, "path and base64 are required");
  std::vector<uint8_t> bytes = Base64Decode(base64);
  // A chunk that decodes to no bytes is refused, so each accepted call writes at least one byte.
  if (bytes.empty()) return ReplyError(id, "failed to decode base64 chunk");
  const platform::FileAppendResult written = platform::AppendToFile(path, bytes.data(), bytes.size(), first);
  // The open error is checked before ok so the page gets its numeric code.
  if (written.openError != 0) {
    return ReplyError(id, "failed to open file for writing, code=" + std::to_string(written.openError));
  }
  if (!written.ok) return ReplyError(id, "write failed");
  Reply(id, {{"success", true}});
}

void RpcDispatch::HandleShareFile(const json& id, const json& payload) {
  PayloadReader r(payload);
  std::string path = r.String("path");
  if (!r.ok()) return ReplyError(id, r.Error());
  if (path.empty()) return ReplyError(id, "path is required");
  if (!platform::PathExists(path)) return ReplyError(id, "file not found on disk");
  // The worker holds its own copies of the outlet, id, path and reveal function, not the
  // dispatcher; the reveal's result is ignored and success is sent whenever an outlet exists.
  bool started = base::StartDetachedThread("rpc", [outlet = outlet_, id, path, reveal = options_.revealInFolder] {
    // The file manager's result is not waited on; the page only learns the hand-off was made.
    HandOff(reveal, path);
    if (outlet) outlet->SendText(MakeRpcReply(id, "data", {{"success", true}, {"path", path}, {"completed", true}}));
  });
  // Only a thread that fails to start is answered here; otherwise the worker sends the reply.
  if (!started) ReplyError(id, "could not start worker");
}

void RpcDispatch::HandleOpenExternal(const json& id, const json& payload) {
  PayloadReader r(payload);
  std::string url = r.String("url");
  if (!r.ok()) return ReplyError(id, r.Error());
  // Only http or https URLs reach the opener.
  if (!IsOpenableExternalUrl(url)) return ReplyError(id, "url must be http or https");
  bool started = base::StartDetachedThread("rpc", [outlet = outlet_, id, url, open = options_.openExternal] {
    bool opened = HandOff(open, url);
    if (!outlet) return;
    // Unlike shareFile, a failed open is sent back as an error.
    outlet->SendText(opened ? MakeRpcReply(id, "data", {{"success", true}, {"opened", true}})
                            : MakeRpcReply(id, "error", "failed to open url"));
  });
  if (!started) ReplyError(id, "could not start worker");
}

void RpcDispatch::HandleApplyRevocations(const json& id, const json& payload) {
  // The payload is dumped compactly and handed to the registry; a failure without its own code
  // reports kTokenSignature.
  RevocationResult result = Registry().ApplyRevocations(DumpCompact(payload));
  if (result.applied) return Reply(id, {{"ok", true}});
  ReplyError(id, result.code.empty() ? std::string(kTokenSignature) : result.code);
}

void RpcDispatch::HandleArmPluginRpc(const json& id, const json& payload) {
  PayloadReader r(payload);
  std::string pluginId = r.String("pluginId");
  std::string packageSha256 = r.String("packageSha256");
  std::string token = r.String("token");
  // A wrong type, malformed id or hash, or empty token all get the same kTokenSignature error, not
  // the reader's type error.
  if (!r.ok() || !IsPluginIdText(pluginId) || !IsPackageSha256(packageSha256) || token.empty()) {
    return ReplyError(id, kTokenSignature);
  }
  CapabilityTokenRegistry& registry = Registry();
  // The registry's server time, derived from the local wall clock, is the one time used by
  // delivery, arming and the armed callback.
  int64_t now = registry.ServerNowSeconds(options_.wallClock());
  if (options_.deliverPluginToken) {
    // Delivery runs before arming, and any code it returns stops the request before the registry
    // arms the token.
    PluginTokenDelivery delivery = options_.deliverPluginToken(token, now, pluginId, packageSha256);
    if (!delivery.code.empty()) return ReplyError(id, delivery.code);
  }
  std::string code = registry.ArmPluginToken(pluginId, packageSha256, token, now);
  if (!code.empty()) return ReplyError(id, code);
  // The callback runs only after the registry armed the token without an error code.
  if (pluginTokenArmed_) pluginTokenArmed_(pluginId, now);
  Reply(id, {{"ok", true}, {"pluginId", pluginId}});
}

void RpcDispatch::HandleSetDeveloperMode(const json& id, const json& payload) {
  PayloadReader r(payload);
  bool enabled = r.Bool("enabled");
  if (!r.ok()) return ReplyError(id, r.Error());
  // Turning the mode on goes through the consent box, which answers the request; here only a
  // missing window host or a refused box is answered.
  if (enabled) {
    // The consent box owns the request from here and answers it.
    auto request = std::make_unique<DeveloperModeRequest>(DeveloperModeRequest{outlet_, id});
    if (!windows_ || !windows_->AskDeveloperModeConsent(request)) {
      ReplyError(id, "could not open developer mode consent");
    }
    return;
  }
  // Turning the mode off needs no consent: the flag, title and log change at once, then the page
  // is answered.
  developerMode_.store(false);
  SetDeveloperModeTitle(false);
  LogPrintf("[plugin] developer mode OFF\n");
  Reply(id, {{"enabled", false}});
}
