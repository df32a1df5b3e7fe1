/*
 * Runs one update check over HTTPS and serves the page's update requests. A pass fetches the
 * manifest's latest version, compares it with the stored or executable version, fetches the
 * download descriptor, streams the pack into a new file of the store and hands that file to the
 * store's finalise step. The Pass struct carries the provider, config, version, installation id
 * and bounded JSON request options that every step reuses. Each step returns nullopt or false to
 * end the pass early, while malformed JSON throws up to OtaCheckWorker, which catches it. The
 * page's three requests run the store's finalise and clear on detached threads and answer through
 * the request's outlet.
 */
#include "app/update/ota_check.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/assets/asset_pack.h"
#include "app/update/ota_store.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/version.h"
#include "bridge/identity/installation_id.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "platform/url.h"

using nlohmann::json;

namespace {

// The leading slash makes ApiUrl's paths start at the server's root. The trailing slash makes a
// relative downloadPath resolve inside this folder in MakeDownloadUrl.
constexpr const char kApiFolder[] = "/api/v1/win/";

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Only s is lowercased, so prefix must already be lowercase: "OVERLAY" matches "overlay", but a
// prefix containing capitals never matches. An s shorter than prefix answers false, and an empty
// prefix answers true.
bool StartsWithIgnoringCase(const std::string& s, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    if (i >= s.size()) return false;
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// An id outside 16 to 128 characters, or with anything but ASCII letters, digits, '-' and '_', is
// left out of the URL and the request goes without it. For example, an empty id simply omits the
// parameter.
bool IsSendableInstallId(const std::string& installId) {
  if (installId.size() < 16 || installId.size() > 128) return false;
  for (char c : installId) {
    if (!IsAsciiAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// <base>/api/v1/win/<endpoint>?native=<v>[&<name>=<value>...][&installId=<id>], every value
// percent-encoded.
std::string ApiUrl(const std::string& baseUrl, const char* endpoint, const std::string& nativeVersion,
                   const std::vector<std::pair<const char*, std::string>>& query, const std::string& installId) {
  std::string url = platform::ResolveUrl(baseUrl, std::string(kApiFolder) + endpoint);
  url = platform::AppendQueryParameter(url, "native", nativeVersion);
  for (const auto& [name, value] : query) url = platform::AppendQueryParameter(url, name, value);
  if (IsSendableInstallId(installId)) url = platform::AppendQueryParameter(url, "installId", installId);
  return url;
}

// One request with the check's log lines around it.
platform::HttpResult OtaHttp(platform::HttpEngineProvider& http, const std::string& url,
                             platform::HttpRequestOptions options) {
  // The caller's sink is wrapped to count streamed bytes, because the body stays empty when a sink
  // takes the data. The wrapper holds a reference to the local bytes, so it must not outlive this
  // call.
  LogPrintf("[ota-native] HTTP %s %s\n", options.verb.c_str(), url.c_str());
  size_t bytes = 0;
  if (options.sink) {
    auto inner = options.sink;
    options.sink = [inner, &bytes](const uint8_t* data, size_t length) {
      bytes += length;
      return inner(data, length);
    };
  }
  platform::HttpResult result = http.Request(url, options);
  // A status of 0 means no response status came back, so there is nothing to log.
  if (result.status != 0) LogPrintf("[ota-native] HTTP response status=%lu\n", static_cast<unsigned long>(result.status));
  if (!options.sink) bytes = result.body.size();
  // "complete" is logged whenever the engine reported no error, including for a non-2xx status,
  // which CheckHttpResult judges later.
  if (result.error.empty()) LogPrintf("[ota-native] HTTP complete bytes=%zu\n", bytes);
  return result;
}

std::string BodyText(const platform::HttpResult& r) { return std::string(r.body.begin(), r.body.end()); }

void LogStagingWriteFailure(const std::string& cause) {
  LogPrintf("[ota-native] %s\n", platform::WithCause("failed to write staging file", cause).c_str());
}

// What every request of one pass shares.
struct Pass {
  platform::HttpEngineProvider& http;
  const OtaServerConfig& config;
  std::string nativeVersion;
  std::string installId;
  // The two JSON answers are small: bounded in size and time. The pack gets its own limits.
  platform::HttpRequestOptions jsonRequest;
};

Pass BeginPass(platform::HttpEngineProvider& http, const OtaServerConfig& config) {
  // The version and the id are read once, so the manifest and descriptor requests carry the same
  // values.
  Pass pass{http, config, GetExeProductVersion(), LoadOrCreateInstallationId(), {}};
  pass.jsonRequest.caFile = config.caFile;
  pass.jsonRequest.extraCaFile = config.extraCaFile;
  // With the default config the JSON requests get 64 KiB and 30 s; the test setting can only
  // shorten the deadline.
  pass.jsonRequest.maxBodyBytes = kMaxJsonAnswerBytes;
  pass.jsonRequest.deadlineMs = config.jsonDeadlineMs;
  return pass;
}

// The manifest's latest version; nullopt when the request failed. An answer that is not the
// manifest's JSON throws.
std::optional<std::string> FetchLatestVersion(const Pass& pass) {
  // json::parse throws on text that is not JSON, and at("version") throws when the member is
  // missing or not a string; OtaCheckWorker catches both and the pass ends.
  platform::HttpResult manifest =
      OtaHttp(pass.http, MakeManifestUrl(pass.config.baseUrl, pass.nativeVersion, pass.installId), pass.jsonRequest);
  if (!CheckHttpResult(manifest, "manifest")) return std::nullopt;
  return json::parse(BodyText(manifest)).at("version").get<std::string>();
}

bool IsOfferNewer(const Pass& pass, const std::string& latest) {
  // With no stored version and a native version of "2.1.0", latest is compared against "2.1.0".
  const OfferedVersion offer = CompareOfferedVersion(latest, ReadOtaMetaVersion(), pass.nativeVersion);
  LogPrintf("[ota-native] version current=%s (base=%s) latest=%s (base=%s)\n", offer.current.c_str(),
            StripBuildDateSuffix(offer.current).c_str(), latest.c_str(), StripBuildDateSuffix(latest).c_str());
  if (!offer.newer) LogPrintf("[ota-native] up to date (same or older release base)\n");
  return offer.newer;
}

// The descriptor of latest's download; nullopt when the request failed or the descriptor cannot
// be used. An answer that is not the descriptor's JSON throws.
std::optional<DownloadDescriptor> FetchDownloadDescriptor(const Pass& pass, const std::string& latest) {
  platform::HttpResult reply = OtaHttp(
      pass.http, ApiUrl(pass.config.baseUrl, "download", pass.nativeVersion, {{"version", latest}}, pass.installId),
      pass.jsonRequest);
  if (!CheckHttpResult(reply, "descriptor")) return std::nullopt;
  DownloadDescriptor descriptor = ReadDownloadDescriptor(json::parse(BodyText(reply)), pass.config.baseUrl);
  // Unusable when downloadPath did not resolve to an https URL, or when the token holds a CR or
  // LF.
  if (!descriptor.usable) {
    LogPrintf("[ota-native] invalid downloadPath\n");
    return std::nullopt;
  }
  return descriptor;
}

// A new file of the store for the pack; without fd, cause says why. A pass removes its file on
// every way out, and what a killed run left is the start-up sweep's (SweepOtaLeftovers).
struct DownloadFile {
  platform::UniqueFd fd;
  std::string path;
  std::string cause;
};

// The name is the download prefix, 16 hex characters from 8 random bytes and ".part". O_EXCL fails
// rather than reusing an existing file, O_NOFOLLOW refuses a link at that name, and the mode is
// 0600.
DownloadFile CreateDownloadFile() {
  DownloadFile file;
  const std::string root = GetOtaRoot();
  uint8_t random[8];
  if (root.empty()) {
    file.cause = OtaRootUnresolvedCause();
  } else if (!platform::RandomBytes(random, sizeof random)) {
    file.cause = "no random source";
  } else {
    // The result is not checked; a folder that could not be made shows up as open's errno in
    // cause.
    CreateDirectoryTree(root);
    file.path = platform::JoinPath(root, std::string(kOtaDownloadPrefix) + HexLower(random, sizeof random) + ".part");
    file.fd = platform::UniqueFd(open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.fd) file.cause = platform::DiskErrorCause(errno);
  }
  return file;
}

// The pack, streamed into a new download file and flushed; the file's path, or nullopt when a
// step failed (the file is then removed).
std::optional<std::string> DownloadPack(const Pass& pass, const DownloadDescriptor& descriptor) {
  LogPrintf("[ota-native] downloading version=%s kind=%s\n", descriptor.version.c_str(), descriptor.kindShown);
  DownloadFile file = CreateDownloadFile();
  if (!file.fd) {
    LogStagingWriteFailure(file.cause);
    return std::nullopt;
  }
  // Streamed to the file with the pack reader's own size limit, so a hostile server cannot
  // fill memory; the bearer token travels only over https (the facility refuses anything else).
  int writeError = 0;
  // Starts from the JSON options to keep their CA settings, then overrides headers, size limit,
  // deadline and sink.
  platform::HttpRequestOptions download = pass.jsonRequest;
  download.headers = {"Authorization: Bearer " + descriptor.token};
  // A maxDownloadBytes of 0 falls back to the pack reader's own limit.
  download.maxBodyBytes = pass.config.maxDownloadBytes ? pass.config.maxDownloadBytes : kMaxPackFileBytes;
  download.deadlineMs = pass.config.packDeadlineMs;
  download.sink = [&](const uint8_t* data, size_t length) {
    // The first failure's errno is kept (EIO when errno was 0). Returning false stops the
    // transfer, and no later chunk is written.
    if (writeError == 0 && !platform::WriteAll(file.fd.get(), data, length)) writeError = errno != 0 ? errno : EIO;
    return writeError == 0;
  };
  platform::HttpResult bundle = OtaHttp(pass.http, descriptor.url, download);
  // fsync runs only when every write succeeded and the transfer reported no error, so the bytes
  // are on disk before finalise hashes and moves them.
  if (writeError == 0 && bundle.error.empty() && fsync(file.fd.get()) != 0) writeError = errno;
  file.fd.Reset();
  // The disk failure is checked first, so a transfer the sink aborted is logged with its disk
  // cause rather than as a failed HTTP step.
  if (writeError != 0) {
    LogStagingWriteFailure(platform::DiskErrorCause(writeError));
    unlink(file.path.c_str());
    return std::nullopt;
  }
  if (!CheckHttpResult(bundle, "bundle")) {
    unlink(file.path.c_str());
    return std::nullopt;
  }
  return file.path;
}

// Makes the downloaded pack the active one when it is what the descriptor says; the download
// file is gone either way.
bool FinalizeDownload(const std::string& path, const DownloadDescriptor& descriptor) {
  // On success FinalizeOtaFile has already renamed the file away, so this unlink finds nothing; on
  // failure paths that left it in place, it removes it.
  OtaStoreResult finalized = FinalizeOtaFile(path, descriptor.sha256, descriptor.version, descriptor.kind);
  unlink(path.c_str());
  if (!finalized.ok) LogPrintf("[ota-native] finalize failed: %s\n", finalized.error.c_str());
  return finalized.ok;
}

// Each step that fails returns, and DownloadPack and FinalizeDownload remove the download file
// themselves, so an early return leaves no file behind.
void RunPass(platform::HttpEngineProvider& http, const OtaServerConfig& config,
             const std::function<void()>& onApplied) {
  const Pass pass = BeginPass(http, config);
  const std::optional<std::string> latest = FetchLatestVersion(pass);
  if (!latest || !IsOfferNewer(pass, *latest)) return;
  const std::optional<DownloadDescriptor> descriptor = FetchDownloadDescriptor(pass, *latest);
  if (!descriptor) return;
  const std::optional<std::string> download = DownloadPack(pass, *descriptor);
  if (!download || !FinalizeDownload(*download, *descriptor)) return;
  LogPrintf("[ota-native] applied; requesting native WebView reload\n");
  // Runs only after the store finalised the pack; an empty function is allowed.
  if (onApplied) onApplied();
}

}  // namespace

OtaServerConfig DefaultOtaServerConfig() {
  OtaServerConfig config;
  config.baseUrl = QV_UPDATE_SERVER_URL;
  config.caFile = QV_UPDATE_CA_FILE;
  return ApplyOtaTestSettings(std::move(config), std::getenv("QVN_UPDATE_TEST_SERVER"),
                              std::getenv("QVN_UPDATE_TEST_CA"), std::getenv("QVN_UPDATE_TEST_DEADLINE"));
}

OtaServerConfig ApplyOtaTestSettings(OtaServerConfig config, const char* server, const char* caFile,
                                     const char* deadlineSeconds) {
  // A null or empty server leaves the config untouched, and the CA and deadline settings are then
  // ignored too.
  if (!server || !*server) return config;
  const std::string url = server;
  bool loopback = false;
  for (const char* host : {"https://127.0.0.1:", "https://[::1]:", "https://localhost:"}) {
    if (url.rfind(host, 0) != 0) continue;
    const std::string port = url.substr(std::char_traits<char>::length(host));
    loopback = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
               std::stoul(port) >= 1 && std::stoul(port) <= 65535;
  }
  if (!loopback) {
    LogPrintf("[ota-native] QVN_UPDATE_TEST_SERVER ignored: only https://<loopback host>:<port> is taken\n");
    return config;
  }
  config.baseUrl = url;
  // A null caFile becomes empty, which adds no CAs.
  config.extraCaFile = caFile ? caFile : "";
  LogPrintf("[ota-native] test update server %s (added CA: %s)\n", url.c_str(),
            config.extraCaFile.empty() ? "none" : config.extraCaFile.c_str());
  if (deadlineSeconds && *deadlineSeconds) {
    const std::string text = deadlineSeconds;
    // At most three digits are checked before stoi. A refused deadline returns a config whose
    // server is already replaced.
    const bool valid = text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos &&
                       std::stoi(text) >= 1 && std::stoi(text) <= 600;
    if (!valid) {
      LogPrintf("[ota-native] QVN_UPDATE_TEST_DEADLINE ignored: only 1 to 600 seconds are taken\n");
      return config;
    }
    // "45" gives 45000 ms, so the JSON deadline stays 30000 and the pack deadline drops to 45000;
    // min never lengthens either one.
    const long ms = std::stol(text) * 1000;
    config.jsonDeadlineMs = std::min(config.jsonDeadlineMs, ms);
    config.packDeadlineMs = std::min(config.packDeadlineMs, ms);
    LogPrintf("[ota-native] test update deadline %s s\n", text.c_str());
  }
  return config;
}

bool CheckHttpResult(const platform::HttpResult& result, const char* step) {
  if (!result.error.empty()) {
    LogPrintf("[ota-native] %s failed: %s\n", step, result.error.c_str());
    return false;
  }
  if (result.status >= 200 && result.status <= 299) return true;
  // Only the first 1000 bytes of the body go to the log; substr on a shorter body takes all of it.
  std::string body = BodyText(result).substr(0, 1000);
  LogPrintf("[ota-native] %s failed: HTTP %lu body=%s\n", step, static_cast<unsigned long>(result.status),
            body.c_str());
  return false;
}

std::string MakeManifestUrl(const std::string& baseUrl, const std::string& nativeVersion,
                            const std::string& installId) {
  return ApiUrl(baseUrl, "manifest", nativeVersion, {}, installId);
}

std::string MakeDownloadUrl(const std::string& downloadPath, const std::string& baseUrl) {
  // Accepts 1 to 4096 bytes. Space, control bytes, DEL and backslash are refused; bytes from 0x80
  // up pass.
  if (downloadPath.empty() || downloadPath.size() > 4096) return {};
  for (unsigned char c : downloadPath) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return {};
  }
  // The scheme is checked after resolution, so an absolute URL naming http or any other scheme is
  // refused even when the base is https.
  std::string url = platform::ResolveUrl(platform::ResolveUrl(baseUrl, kApiFolder), downloadPath);
  if (platform::UrlScheme(url) != "https") return {};
  return url;
}

OfferedVersion CompareOfferedVersion(const std::string& latest, const std::string& storedVersion,
                                     const std::string& nativeVersion) {
  OfferedVersion offer;
  offer.current = storedVersion.empty() ? nativeVersion : storedVersion;
  offer.newer = IsVersionNewer(latest, offer.current);
  return offer;
}

DownloadDescriptor ReadDownloadDescriptor(const json& descriptor, const std::string& baseUrl) {
  DownloadDescriptor d;
  const std::string downloadPath = descriptor.at("downloadPath").get<std::string>();
  d.token = descriptor.at("token").get<std::string>();
  d.sha256 = descriptor.at("sha256").get<std::string>();
  d.version = descriptor.at("version").get<std::string>();
  d.kind = descriptor.at("kind").get<std::string>();
  d.url = MakeDownloadUrl(downloadPath, baseUrl);
  // A token with a line end would let the server inject further header lines.
  d.usable = !d.url.empty() && d.token.find_first_of("\r\n") == std::string::npos;
  // Shows "overlay" only for an exact case-insensitive match, anything else as "full". kind itself
  // goes unchanged to the store, which rejects kinds other than full and overlay. Both names are
  // string literals, so kindShown has no lifetime tie to the descriptor.
  d.kindShown = StartsWithIgnoringCase(d.kind, "overlay") && d.kind.size() == 7 ? "overlay" : "full";
  return d;
}

void OtaCheckWorker(platform::HttpEngineProvider& http, const OtaServerConfig& config,
                    const std::function<void()>& onApplied) {
  // Only std::exception is caught.
  try {
    RunPass(http, config, onApplied);
  } catch (const std::exception& e) {
    LogPrintf("[ota-native] exception: %s\n", e.what());
  }
}

void RegisterOtaRows(RpcRouteTable& routes) {
  routes.Register({"getOtaStagingPath"}, [](const RpcRequest& r) {
    std::string path = GetOtaStagingPath();
    if (path.empty()) {
      LogPrintf("[ota] getOtaStagingPath: %s\n", OtaRootUnresolvedCause().c_str());
      return r.ReplyError("could not resolve OTA staging path");
    }
    // The page is handed a path whose folder may not exist yet.
    CreateDirectoryTree(GetOtaRoot());  // the page writes the file next
    r.Reply({{"path", path}});
  });
  routes.Register({"finalizeOtaUpdate"}, [](const RpcRequest& r) {
    PayloadReader reader(r.payload);
    std::string sha256 = reader.String("sha256");
    std::string version = reader.String("version");
    std::string kind = reader.String("kind");
    if (!reader.ok()) return r.ReplyError(reader.Error());
    // A missing kind defaults to "full"; any other kind is rejected by the store when it
    // finalises.
    if (sha256.empty() || version.empty()) return r.ReplyError("sha256 and version are required");
    if (kind.empty()) kind = "full";
    // Everything the thread needs is captured by value, so the handler returns at once and the
    // reply comes later from the thread. The store's mutex orders this finalise against a check's
    // finalise and a clear.
    bool started = base::StartDetachedThread("ota-finalize", [outlet = r.outlet, id = r.id, sha256, version, kind] {
      OtaStoreResult result = FinalizeOtaUpdate(sha256, version, kind);
      // With no outlet, the result is dropped unanswered.
      if (!outlet) return;
      if (result.ok) {
        outlet->SendText(MakeRpcReply(id, "data", {{"success", true}}));
      } else {
        outlet->SendText(MakeRpcReply(id, "error", result.error.empty() ? "finalize failed" : result.error));
      }
    });
    // When no thread could start, the error is answered at once, and the finalise never runs.
    if (!started) r.ReplyError("could not start worker");
  });
  routes.Register({"clearOtaUpdate"}, [](const RpcRequest& r) {
    // Clear takes the store's mutex on its own thread, so it waits for a finalise in progress
    // instead of running alongside it.
    bool started = base::StartDetachedThread("ota-clear", [outlet = r.outlet, id = r.id] {
      const OtaStoreResult result = ClearOtaUpdate();
      if (!outlet) return;
      if (result.ok) {
        outlet->SendText(MakeRpcReply(id, "data", {{"success", true}}));
      } else {
        outlet->SendText(MakeRpcReply(id, "error", result.error));
      }
    });
    if (!started) r.ReplyError("could not start worker");
  });
}
