/*
 * Verifies signed capability and view tokens against the issuer key, against an audience built
 * from the installation id and session handle, against a time window with 30 seconds of skew and
 * against a revocation list, and keeps each plugin's armed token, allowed package and grant. One
 * mutex guards all shared state. Verification reads the audience and revocation flag under it,
 * checks the claims without it, then locks again to recheck revocation and to record the jti or
 * consume the grant, so a refused token records nothing. ArmPluginToken verifies and stores a
 * grant, CheckLaunchToken activates it, and CheckArmedGrant accepts it within 900 seconds of
 * arming or once more after ReopenArmedGrant. The checks return an empty string on success and an
 * error code constant otherwise.
 */
#include "bridge/tokens/capability_token_registry.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "bridge/tokens/plugin_permissions.h"
#include "bridge/tokens/token_format.h"
#include "build_config.h"

using nlohmann::json;
using namespace tokens;

namespace {

// Skew applied to both ends of the window. With now = 1000, a token with nbf 1030 is already
// current; one with exp 971 is still current, and one with exp 970 is not.
constexpr int64_t kClockSkewSeconds = 30;
// Span after armedAt during which an online armed grant is accepted without being consumed, and
// the session span RecheckSession allows after authentication.
constexpr int64_t kGraceSeconds = 900;
constexpr size_t kViewNameMaxBytes = 128;

bool ContainsString(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool IsViewAccountChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '@' || c == '_';
}

bool IsShareChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Accepts "user:" followed by 1 to 128 account characters; "user:" alone, a longer account or any
// other prefix is refused.
bool IsValidViewSubject(const std::string& sub) {
  static const std::string kPrefix = "user:";
  if (sub.size() < kPrefix.size() + 1 || sub.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const size_t accountLength = sub.size() - kPrefix.size();
  if (accountLength > 128) return false;
  return std::all_of(sub.begin() + kPrefix.size(), sub.end(), IsViewAccountChar);
}

// Cuts s to at most maxBytes without splitting a UTF-8 sequence, so the name stays valid text.
std::string CutUtf8(const std::string& s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// A value that is not an array yields an empty list, and items that are not strings are skipped,
// so a mistyped scope or addr never refuses a token here.
std::vector<std::string> StringItems(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// A token is current when nbf <= now + 30 and now - 30 < exp.
bool InTimeWindow(int64_t nbf, int64_t exp, int64_t now) {
  return nbf <= SaturatingAdd(now, kClockSkewSeconds) && SaturatingAdd(now, -kClockSkewSeconds) < exp;
}

// A grant whose token the running plugin has presented: no further presentation after a restart.
void MarkGrantConsumed(ArmedGrant& grant) {
  // consumedBefore can survive a re-arm in ArmPluginToken, and ReopenArmedGrant turns it back into
  // reuseAllowed; clearing reuseAllowed here spends the grant's one permitted reuse.
  grant.used = true;
  grant.consumedBefore = true;
  grant.reuseAllowed = false;
}

// Reads whom the token is for: offline or not, the audience it names (the installation alone
// for an offline token, this run's audience otherwise), the plugin and its package.
std::string ReadAudienceClaims(const json& payload, const std::string& audience, const std::string& installationId,
                               CapabilityClaims& c) {
  // An absent offline member means online; one present but not a boolean is refused as
  // kTokenSignature, like other malformed claims.
  if (payload.contains("offline")) {
    if (!payload["offline"].is_boolean()) return kTokenSignature;
    c.offline = payload["offline"].get<bool>();
  }
  const std::string aud = StringMember(payload, "aud");
  // Offline tokens name only the installation, so a new session handle does not matter to them.
  // Online tokens must equal the full audience, which stays empty until SetInstallation has
  // received both parts.
  if (c.offline) {
    if (installationId.empty() || aud != "qvn-install:" + installationId) return kTokenAudience;
  } else if (audience.empty() || aud != audience) {
    return kTokenAudience;
  }
  c.pluginId = ParsePluginSubject(StringMember(payload, "sub"));
  c.pkg = StringMember(payload, "pkg");
  // A subject yielding no plugin id, or a pkg failing IsLowerHex with 64, counts as the wrong
  // audience.
  if (c.pluginId.empty() || !IsLowerHex(c.pkg, 64)) return kTokenAudience;
  return "";
}

// Reads when the token holds, its id and its capability.
std::string ReadTermClaims(const json& payload, int64_t nowSeconds, CapabilityClaims& c) {
  int64_t nbf = 0;
  // Both times are required: if either member cannot be read, the token is refused before the
  // window is checked.
  if (!ReadInt64Member(payload, "nbf", nbf) || !ReadInt64Member(payload, "exp", c.exp)) return kTokenSignature;
  if (!InTimeWindow(nbf, c.exp, nowSeconds)) return kTokenExpired;
  c.jti = StringMember(payload, "jti");
  if (!IsLowerHex(c.jti, 32)) return kTokenSignature;
  c.cap = StringMember(payload, "cap");
  // Only these two capabilities pass here; view tokens go through VerifyViewToken instead.
  if (c.cap != "decode" && c.cap != "realtime") return kTokenSignature;
  return "";
}

// Whether the token's platform and capability fit what the caller demands.
std::string CheckPlatformAndRole(const json& payload, const TokenExpectations& expect, const std::string& cap) {
  // A token with no platform claim passes any expected platform; one that has the claim must match
  // it exactly.
  if (!expect.platform.empty() && payload.contains("platform") &&
      !(payload["platform"].is_string() && payload["platform"].get<std::string>() == expect.platform)) {
    return kPlatformUnsupported;
  }
  // Roles map one to one onto capabilities: plugin needs decode and source needs realtime; an
  // empty role accepts either.
  if (!expect.role.empty() &&
      !((cap == "decode" && expect.role == "plugin") || (cap == "realtime" && expect.role == "source"))) {
    return kRoleDenied;
  }
  return "";
}

std::string ReadOptionalClaims(const json& payload, CapabilityClaims& c) {
  if (payload.contains("platform")) {
    if (!payload["platform"].is_string()) return kTokenSignature;
    c.platform = payload["platform"].get<std::string>();
  }
  if (payload.contains("renewOf")) {
    if (!payload["renewOf"].is_string()) return kTokenSignature;
    c.renewOf = payload["renewOf"].get<std::string>();
  }
  // A scope of the wrong type is not refused: StringItems gives an empty list, which later scope
  // checks then reject.
  if (payload.contains("scope")) c.scopes = StringItems(payload["scope"]);
  return "";
}

}  // namespace

int64_t SystemWallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes the id after the first "/plugin:" in a subject that starts with "user:". For example
// "user:a/plugin:x" gives "x", while an empty id or one containing '/' gives "".
std::string ParsePluginSubject(const std::string& sub) {
  static const std::string kUser = "user:";
  static const std::string kPlugin = "/plugin:";
  if (sub.compare(0, kUser.size(), kUser) != 0) return "";
  const size_t at = sub.find(kPlugin);
  if (at == std::string::npos || at == 0) return "";
  std::string id = sub.substr(at + kPlugin.size());
  if (id.empty() || id.find('/') != std::string::npos) return "";
  return id;
}

CapabilityTokenRegistry& CapabilityTokenRegistry::Instance() {
  // Built on first use from the issuer key and issuer name fixed in the build configuration; C++
  // initialises the function-local static once, even under concurrent first calls.
  static CapabilityTokenRegistry registry(Ed25519KeyFromHex(QV_TOKEN_ISSUER_PUBLIC_KEY_HEX), QV_TOKEN_ISSUER);
  return registry;
}

CapabilityTokenRegistry::CapabilityTokenRegistry(const Ed25519PublicKey& issuerKey, std::string issuer,
                                                 WallClockMs clock)
    : issuer_(std::move(issuer)), clock_(clock ? std::move(clock) : WallClockMs(SystemWallClockMs)),
      issuerKey_(issuerKey) {}

void CapabilityTokenRegistry::SetInstallation(const std::string& installationId, const std::string& sessionHandle) {
  std::lock_guard<std::mutex> lock(mutex_);
  installationId_ = installationId;
  sessionHandle_ = sessionHandle;
  // An empty audience makes every online capability token and every view token fail the audience
  // check.
  audience_ = installationId.empty() || sessionHandle.empty()
                  ? std::string()
                  : "qvn-install:" + installationId + "/" + sessionHandle;
}

std::string CapabilityTokenRegistry::InstallationId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return installationId_;
}

std::string CapabilityTokenRegistry::InstanceId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessionHandle_;
}

std::string CapabilityTokenRegistry::Audience() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audience_;
}

void CapabilityTokenRegistry::SetRpcPort(int32_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  rpcPort_ = port;
}

int64_t CapabilityTokenRegistry::ServerNowSeconds(int64_t localMs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Until a revocation list carries a server time, the local clock is used as is; afterwards the
  // offset from the last sync is added. For example, server 10000 ms at local 4000 gives an offset
  // of 6000, so local 5500 ms becomes 11 seconds.
  const int64_t offset = clockSynced_ ? SaturatingAdd(serverMsAtSync_, -localMsAtSync_) : 0;
  return SaturatingAdd(localMs, offset) / 1000;
}

void CapabilityTokenRegistry::DropExpiredSeenLocked(int64_t nowSeconds) {
  // An entry is dropped once exp + 30 is reached, which is exactly when its token can no longer
  // pass InTimeWindow, so replay detection loses nothing that could still matter.
  seenJtis_.erase(std::remove_if(seenJtis_.begin(), seenJtis_.end(),
                                 [&](const SeenJti& s) { return s.keepUntil <= nowSeconds; }),
                  seenJtis_.end());
}

bool CapabilityTokenRegistry::IsRevokedLocked(const std::string& jti) const {
  return ContainsString(revokedJtis_, jti);
}

const std::string* CapabilityTokenRegistry::ArmedTokenLocked(const std::string& pluginId) const {
  // The search runs from the back, so the latest entry for the plugin wins; the upsert in
  // ArmPluginToken keeps one entry per plugin in any case.
  for (auto it = armedTokens_.rbegin(); it != armedTokens_.rend(); ++it) {
    if (it->first == pluginId) return &it->second;
  }
  return nullptr;
}

bool CapabilityTokenRegistry::IsAllowedPackageLocked(const std::string& pluginId, const std::string& pkg) const {
  const auto wanted = std::make_pair(pluginId, pkg);
  return std::find(allowedPackages_.begin(), allowedPackages_.end(), wanted) != allowedPackages_.end();
}

bool CapabilityTokenRegistry::IsSeenLocked(const std::string& jti) const {
  return std::any_of(seenJtis_.begin(), seenJtis_.end(), [&](const SeenJti& s) { return s.jti == jti; });
}

std::string CapabilityTokenRegistry::CheckExpectedPackage(const TokenExpectations& expect,
                                                          const CapabilityClaims& c) const {
  // When the caller names a plugin or a package, both must equal the token's claims exactly;
  // otherwise the token's pair must be one that ArmPluginToken stored.
  if (!expect.pluginId.empty() || !expect.pkg.empty()) {
    return expect.pluginId != c.pluginId || expect.pkg != c.pkg ? kTokenAudience : "";
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return IsAllowedPackageLocked(c.pluginId, c.pkg) ? "" : kTokenAudience;
}

std::string CapabilityTokenRegistry::ConsumeCapTokenLocked(const std::string& token, const CapabilityClaims& c) {
  // Offline tokens are matched to grants by their full text, not by jti, and never enter
  // seenJtis_.
  if (c.offline) {
    // An offline token is good only as the grant armed with it, and only once.
    auto grant = std::find_if(armedGrants_.begin(), armedGrants_.end(),
                              [&](const ArmedGrant& g) { return g.token == token; });
    if (grant == armedGrants_.end()) return kTokenAudience;
    if (grant->used) return kTokenReplay;
    MarkGrantConsumed(*grant);
    return "";
  }
  if (IsSeenLocked(c.jti)) return kTokenReplay;
  // An online jti is remembered until exp + 30. Every active grant armed with the same text is
  // marked consumed too, so the grant path refuses it until ReopenArmedGrant.
  seenJtis_.push_back({c.jti, SaturatingAdd(c.exp, kClockSkewSeconds)});
  for (auto& grant : armedGrants_) {
    if (grant.token == token && grant.active) MarkGrantConsumed(grant);
  }
  return "";
}

std::string CapabilityTokenRegistry::VerifyCapToken(const std::string& token, const TokenExpectations& expect,
                                                    CapabilityClaims* claims) {
  json payload;
  if (!VerifySignedToken(token, issuerKey_, issuer_, payload)) return kTokenSignature;

  std::string audience, installationId;
  bool revocationApplied = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    audience = audience_;
    installationId = installationId_;
    revocationApplied = revocationApplied_;
  }

  CapabilityClaims c;
  std::string code = ReadAudienceClaims(payload, audience, installationId, c);
  if (code.empty()) code = CheckExpectedPackage(expect, c);
  if (code.empty()) code = ReadTermClaims(payload, expect.nowSeconds, c);
  if (code.empty()) code = CheckPlatformAndRole(payload, expect, c.cap);
  // Every remaining claim is read before the registry records anything, so a malformed token
  // is refused without burning its id or its grant.
  if (code.empty()) code = ReadOptionalClaims(payload, c);
  if (!code.empty()) return code;
  // No token is accepted until a revocation list has been applied, however well formed it is.
  if (!revocationApplied) return kTokenRevoked;

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Revocation is checked again under the same lock that records the jti, so a list applied
    // while the claims were being read still takes effect.
    if (IsRevokedLocked(c.jti)) return kTokenRevoked;
    DropExpiredSeenLocked(expect.nowSeconds);
    // With consume false the token is only checked: nothing is recorded, and the same token can be
    // verified again.
    if (expect.consume) code = ConsumeCapTokenLocked(token, c);
  }
  if (!code.empty()) return code;

  if (claims) *claims = std::move(c);
  return "";
}

std::string CapabilityTokenRegistry::VerifyViewToken(const std::string& token, int64_t nowSeconds, bool recordJti,
                                                     ViewTokenClaims* claims) {
  json payload;
  if (!VerifySignedToken(token, issuerKey_, issuer_, payload)) return kTokenSignature;

  std::string audience;
  bool revocationApplied = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    audience = audience_;
    revocationApplied = revocationApplied_;
  }

  if (StringMember(payload, "cap") != "view") return kTokenSignature;
  // View tokens need the full session audience; there is no offline form.
  if (audience.empty() || StringMember(payload, "aud") != audience) return kTokenAudience;

  ViewTokenClaims c;
  c.sub = StringMember(payload, "sub");
  if (!IsValidViewSubject(c.sub)) return kTokenAudience;

  if (payload.contains("share")) {
    const json& share = payload["share"];
    if (!share.is_string()) return kTokenSignature;
    c.share = share.get<std::string>();
    if (c.share.empty() || c.share.size() > 64 || !std::all_of(c.share.begin(), c.share.end(), IsShareChar)) {
      return kTokenSignature;
    }
  }

  int64_t nbf = 0;
  if (!ReadInt64Member(payload, "nbf", nbf) || !ReadInt64Member(payload, "exp", c.exp) ||
      !ReadInt64Member(payload, "iat", c.iat)) {
    return kTokenSignature;
  }
  if (!InTimeWindow(nbf, c.exp, nowSeconds)) return kTokenExpired;

  c.jti = StringMember(payload, "jti");
  if (!IsLowerHex(c.jti, 32)) return kTokenSignature;

  // Unlike capability tokens, a missing or non-array scope is refused here, and live.subscribe
  // must be one of its strings.
  if (!payload.contains("scope") || !payload["scope"].is_array()) return kScopeDenied;
  c.scopes = StringItems(payload["scope"]);
  if (!ContainsString(c.scopes, "live.subscribe")) return kScopeDenied;

  if (!revocationApplied) return kTokenRevoked;

  // Optional display members of another type are ignored rather than refusing the viewer.
  if (payload.contains("name") && payload["name"].is_string()) {
    c.name = CutUtf8(payload["name"].get<std::string>(), kViewNameMaxBytes);
  }
  // An addr of the wrong type gives an empty list rather than a refusal.
  if (payload.contains("addr")) c.addr = StringItems(payload["addr"]);

  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsRevokedLocked(c.jti)) return kTokenRevoked;
    DropExpiredSeenLocked(nowSeconds);
    // A seen jti is refused even when recordJti is false, so a check-only call still detects
    // replay without marking the token as used.
    if (IsSeenLocked(c.jti)) return kTokenReplay;
    if (recordJti) seenJtis_.push_back({c.jti, SaturatingAdd(c.exp, kClockSkewSeconds)});
  }

  if (claims) *claims = std::move(c);
  return "";
}

RevocationResult CapabilityTokenRegistry::ApplyRevocations(const std::string& listJson) {
  const RevocationResult rejected{false, kTokenSignature};
  SignedRevocationList list;
  if (!ParseSignedRevocationList(listJson, issuerKey_, list)) return rejected;

  std::lock_guard<std::mutex> lock(mutex_);
  // A negative rev is applied without being compared and leaves revocationRev_ as it was.
  if (list.rev >= 0) {
    // An older list than the one in force is acknowledged and changes nothing.
    if (revocationApplied_ && list.rev < revocationRev_) return {true, ""};
    revocationRev_ = list.rev;
  }
  // The new list replaces the revoked set whole, so a jti missing from a newer list is no longer
  // revoked.
  revokedJtis_ = std::move(list.jtis);
  revocationApplied_ = true;
  if (list.serverNowMs > 0) {
    serverMsAtSync_ = list.serverNowMs;
    // Pairs the server time with the local clock read at the same moment; ServerNowSeconds derives
    // its offset from this pair.
    localMsAtSync_ = clock_();
    clockSynced_ = true;
  }
  return {true, ""};
}

std::string CapabilityTokenRegistry::CheckArmedGrantLocked(const std::string& token, const TokenExpectations& expect,
                                                           CapabilityClaims* claims, bool commit) {
  // Only active grants are searched. A grant that is armed but not yet launched through
  // CheckLaunchToken is refused as kTokenAudience, as is one re-armed with another package or
  // capability.
  auto grant = std::find_if(armedGrants_.begin(), armedGrants_.end(),
                            [&](const ArmedGrant& g) { return g.token == token && g.active; });
  if (grant == armedGrants_.end()) return kTokenAudience;

  const CapabilityClaims& c = grant->claims;
  // A grant armed under an earlier audience no longer matches once SetInstallation has changed the
  // audience.
  if (grant->audience != audience_) return kTokenAudience;
  if (!expect.pluginId.empty() && expect.pluginId != c.pluginId) return kTokenAudience;
  if (!expect.pkg.empty() && expect.pkg != c.pkg) return kTokenAudience;
  if (!IsAllowedPackageLocked(c.pluginId, c.pkg)) return kTokenAudience;

  if (!expect.platform.empty() && !c.platform.empty() && expect.platform != c.platform) return kPlatformUnsupported;
  // The expected role is derived from the stored capability: realtime maps to source, anything
  // else to plugin.
  if (!expect.role.empty() && expect.role != (c.cap == "realtime" ? "source" : "plugin")) return kRoleDenied;
  if (!revocationApplied_ || IsRevokedLocked(c.jti)) return kTokenRevoked;

  // Accepted when offline, or before armedAt + 900 (armed at 1000 means good through 1899), or
  // when consuming a grant whose reuse ReopenArmedGrant allowed.
  const bool withinGrace = c.offline || expect.nowSeconds < SaturatingAdd(grant->armedAt, kGraceSeconds) ||
                           (expect.consume && grant->reuseAllowed);
  if (!withinGrace) {
    // The claims go out with the refusal so the caller can tell the plugin needs the network.
    if (claims) *claims = c;
    return kTokenExpired;
  }
  if (expect.consume) {
    // Consuming needs reuseAllowed; without it a used grant reports replay and an unused one
    // reports expiry.
    if (!grant->reuseAllowed) return grant->used ? kTokenReplay : kTokenExpired;
    if (grant->used) return kTokenReplay;
    // PreviewArmedGrant passes commit false: every check runs and gives the same code, but the
    // grant stays unused.
    if (commit) MarkGrantConsumed(*grant);
  }
  if (claims) *claims = c;
  return "";
}

std::string CapabilityTokenRegistry::CheckArmedGrant(const std::string& token, const TokenExpectations& expect,
                                                     CapabilityClaims* claims) {
  std::lock_guard<std::mutex> lock(mutex_);
  return CheckArmedGrantLocked(token, expect, claims, true);
}

std::string CapabilityTokenRegistry::PreviewArmedGrant(const std::string& token, const TokenExpectations& expect,
                                                       CapabilityClaims* claims) {
  std::lock_guard<std::mutex> lock(mutex_);
  return CheckArmedGrantLocked(token, expect, claims, false);
}

std::string CapabilityTokenRegistry::ArmPluginToken(const std::string& pluginId, const std::string& packageSha256,
                                                    const std::string& token, int64_t nowSeconds) {
  TokenExpectations expect;
  expect.pluginId = pluginId;
  expect.pkg = packageSha256;
  expect.nowSeconds = nowSeconds;
  CapabilityClaims claims;
  // Verified without consuming and with no role or platform required; the token's plugin and
  // package must equal the ones given.
  std::string code = VerifyCapToken(token, expect, &claims);
  if (!code.empty()) return code;
  if (!IsArmableTokenText(token)) return kTokenSignature;

  std::lock_guard<std::mutex> lock(mutex_);
  // Keeps one entry per plugin in each list: an existing entry is overwritten in place and keeps
  // its position.
  auto upsert = [&](std::vector<std::pair<std::string, std::string>>& list, const std::string& value) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == pluginId; });
    if (it != list.end()) {
      it->second = value;
    } else {
      list.emplace_back(pluginId, value);
    }
  };
  upsert(allowedPackages_, packageSha256);
  upsert(armedTokens_, token);

  ArmedGrant fresh;
  fresh.claims = claims;
  fresh.token = token;
  fresh.audience = audience_;
  fresh.armedAt = nowSeconds;
  auto old = std::find_if(armedGrants_.begin(), armedGrants_.end(),
                          [&](const ArmedGrant& g) { return g.claims.pluginId == pluginId; });
  if (old == armedGrants_.end()) {
    armedGrants_.push_back(std::move(fresh));
    return "";
  }
  // State carries over only for the same package and capability. Activity needs just that.
  // consumedBefore also needs the same token text, or a renewal whose renewOf names the old jti.
  // used and reuseAllowed carry over only for the same online token.
  const bool sameGrant = old->claims.pkg == claims.pkg && old->claims.cap == claims.cap;
  const bool sameToken = old->token == token;
  fresh.active = sameGrant && old->active;
  fresh.consumedBefore =
      sameGrant && old->consumedBefore && (sameToken || (!claims.renewOf.empty() && claims.renewOf == old->claims.jti));
  if (sameToken && !claims.offline) {
    fresh.used = old->used;
    fresh.reuseAllowed = old->reuseAllowed;
  }
  *old = std::move(fresh);
  return "";
}

void CapabilityTokenRegistry::DisarmPlugin(const std::string& pluginId, const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With a token given, nothing is removed unless it is the plugin's armed token, so a disarm for
  // an older token cannot undo a newer arming; an empty token disarms unconditionally.
  if (!token.empty()) {
    const auto pair = std::make_pair(pluginId, token);
    if (std::find(armedTokens_.begin(), armedTokens_.end(), pair) == armedTokens_.end()) return;
  }
  auto samePlugin = [&](const auto& p) { return p.first == pluginId; };
  armedTokens_.erase(std::remove_if(armedTokens_.begin(), armedTokens_.end(), samePlugin), armedTokens_.end());
  allowedPackages_.erase(std::remove_if(allowedPackages_.begin(), allowedPackages_.end(), samePlugin),
                         allowedPackages_.end());
  armedGrants_.erase(std::remove_if(armedGrants_.begin(), armedGrants_.end(),
                                    [&](const ArmedGrant& g) { return g.claims.pluginId == pluginId; }),
                     armedGrants_.end());
}

void CapabilityTokenRegistry::DisarmAllPlugins() {
  std::lock_guard<std::mutex> lock(mutex_);
  armedTokens_.clear();
  allowedPackages_.clear();
  armedGrants_.clear();
}

void CapabilityTokenRegistry::ReopenArmedGrant(const std::string& pluginId) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string* armed = ArmedTokenLocked(pluginId);
  if (!armed) return;
  // Makes the current grant presentable once more: reuseAllowed only if it had been consumed, used
  // cleared, and the jti forgotten so VerifyCapToken's replay check passes. Nothing happens when
  // no token is armed or its payload yields no jti.
  const std::string jti = TokenPayloadJti(*armed);
  if (jti.empty()) return;
  for (auto& grant : armedGrants_) {
    if (grant.claims.pluginId == pluginId && grant.token == *armed) {
      grant.reuseAllowed = grant.consumedBefore;
      grant.used = false;
    }
  }
  seenJtis_.erase(
      std::remove_if(seenJtis_.begin(), seenJtis_.end(), [&](const SeenJti& s) { return s.jti == jti; }),
      seenJtis_.end());
}

std::string CapabilityTokenRegistry::CheckLaunchToken(const std::string& pluginId, const std::string& packageSha256,
                                                      const std::string& mode, const std::string& platform,
                                                      int64_t nowSeconds) {
  const PluginLaunchCredentials credentials = GetPluginLaunchCredentials(pluginId);
  // Refused when no RPC port has been set or no armable token is armed for the plugin.
  if (credentials.port.empty() || credentials.token.empty()) return kTokenAudience;

  const bool decode = mode == "decode";
  TokenExpectations expect;
  expect.platform = platform;
  expect.role = decode ? "plugin" : "source";
  expect.pluginId = pluginId;
  expect.pkg = packageSha256;
  // Never earlier than the local clock, so a caller's stale time cannot pass a token that has
  // expired.
  expect.nowSeconds = std::max(nowSeconds, clock_() / 1000);
  CapabilityClaims claims;
  std::string code = VerifyCapToken(credentials.token, expect, &claims);
  if (!code.empty()) return code;
  if (claims.cap != mode) return kRoleDenied;
  // The token's scopes must grant this plugin the action that matches the launch mode.
  if (!HasPluginScope(claims.scopes, decode ? "decode.job" : "rt.publish", pluginId)) return kScopeDenied;

  std::lock_guard<std::mutex> lock(mutex_);
  auto grant = std::find_if(armedGrants_.begin(), armedGrants_.end(), [&](const ArmedGrant& g) {
    return g.claims.pluginId == pluginId && g.token == credentials.token;
  });
  if (grant == armedGrants_.end()) return kTokenAudience;
  // Activation restarts the grace window only for an inactive grant; launching an already active
  // one keeps its armedAt.
  if (!grant->active) grant->armedAt = nowSeconds;
  grant->active = true;
  return "";
}

std::string CapabilityTokenRegistry::RecheckSession(const CapabilityClaims& claims, int64_t authTimeSeconds,
                                                    int64_t nowSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!revocationApplied_ || IsRevokedLocked(claims.jti)) return kTokenRevoked;
  // Offline sessions do not expire here; others last 900 seconds from authTimeSeconds, so a
  // session authenticated at 5000 is refused from 5900.
  if (claims.offline || nowSeconds < SaturatingAdd(authTimeSeconds, kGraceSeconds)) return "";
  return kTokenExpired;
}

PluginLaunchCredentials CapabilityTokenRegistry::GetPluginLaunchCredentials(const std::string& pluginId) {
  std::lock_guard<std::mutex> lock(mutex_);
  PluginLaunchCredentials out;
  if (rpcPort_ > 0) out.port = std::to_string(rpcPort_);
  const std::string* armed = ArmedTokenLocked(pluginId);
  // A stored token that IsArmableTokenText rejects is withheld, leaving token empty.
  if (armed && IsArmableTokenText(*armed)) out.token = *armed;
  return out;
}

bool CapabilityTokenRegistry::IsArmedTokenOffline(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto grant = std::find_if(armedGrants_.begin(), armedGrants_.end(),
                            [&](const ArmedGrant& g) { return g.token == token; });
  // Matched by the full token text; an unknown token counts as online.
  return grant != armedGrants_.end() && grant->claims.offline;
}

std::optional<ArmedGrant> CapabilityTokenRegistry::FindArmedGrant(const std::string& pluginId) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& grant : armedGrants_) {
    // Returns a copy of the first grant for the plugin, a snapshot that later calls do not change.
    if (grant.claims.pluginId == pluginId) return grant;
  }
  return std::nullopt;
}
