/*
 * Reads launch hints from JSON payloads and signed package manifests into LaunchSpec values. A
 * signed manifest's launch, chosen by platform and capability, or inferred from its "entry", is
 * wrapped and passed back through ParseLaunchHint, so both sources go through the same field and
 * type checks. The manifest's native.execute permission must then grant the chosen program.
 * CheckSignedLaunch reads the package's zip and signature under the store mutex, verifies them,
 * resolves the signed launch and compares it with a caller's hint. Every refusal text is logged on
 * its way out.
 */
#include "plugins/launch_spec.h"

#include <algorithm>
#include <mutex>

#include "base/constants.h"
#include "base/json.h"
#include "plugins/launch_command.h"
#include "plugins/package_store.h"

using nlohmann::json;

namespace {

// The legacy key is kept last: the signed-launch check ends its search one entry early so that key
// is refused there.
const char* const kHintKeys[] = {"executable", "interpreter", "kind", "script", "args", "transport",
                                 "legacySystemInterpreter"};
// Every hint field except "args" must be a JSON string when present.
const char* const kStringHintKeys[] = {"executable", "interpreter", "kind", "script", "transport",
                                       "legacySystemInterpreter"};

// Logs the refusal, reports it through error when one is given, and returns an empty spec.
LaunchSpec Refuse(std::string* error, const std::string& text) {
  LogLaunchRejected(text);
  if (error) *error = text;
  return LaunchSpec{};
}

// Only string elements count, so a number or nested value equal in some other form never matches.
bool ArrayHoldsString(const json& array, const std::string& value) {
  if (!array.is_array()) return false;
  return std::any_of(array.begin(), array.end(), [&](const json& e) { return e.is_string() && e == value; });
}

// Grants the program when permissions[capability] holds a grant object whose kind is
// "native.execute" and whose resources array names the program exactly; non-object grants are
// skipped.
bool GrantsProgram(const json& permissions, const std::string& capability, const std::string& program) {
  if (!permissions.is_object()) return false;
  const auto grants = permissions.find(capability);
  if (grants == permissions.end() || !grants->is_array()) return false;
  for (const json& grant : *grants) {
    if (!grant.is_object()) continue;
    const auto kind = grant.find("kind");
    const auto resources = grant.find("resources");
    if (kind != grant.end() && *kind == "native.execute" && resources != grant.end() &&
        ArrayHoldsString(*resources, program)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Any capability other than "decode" gets "ws".
std::string DefaultTransportFor(const std::string& capability) { return capability == "decode" ? "stdio" : "ws"; }

bool HasLegacyInterpreterKey(const json& value) { return value.is_object() && value.contains("legacySystemInterpreter"); }

LaunchSpec ParseLaunchHint(const std::string& payloadText, std::string* error) {
  if (error) error->clear();
  // Parsing without exceptions turns malformed text into a discarded value instead of a throw.
  const json payload = json::parse(payloadText, nullptr, false);
  if (payload.is_discarded()) return Refuse(error, LaunchSpecInvalid("payload is not valid JSON"));
  const bool hasLaunchObject = payload.is_object() && payload.contains("launch") && payload["launch"].is_object();
  // A bare top-level "executable" outside a launch object is refused as a path rather than as a
  // missing launch.
  if (payload.is_object() && payload.contains("executable") && !hasLaunchObject) return Refuse(error, "path rejected");
  if (!hasLaunchObject) return Refuse(error, "launch missing: decode/start payload has no launch object");

  // A payload without "platform" is accepted; one that names a platform must name this one.
  if (payload.contains("platform") && payload["platform"] != PluginPlatformName()) {
    return Refuse(error, "platform rejected");
  }
  const json& launch = payload["launch"];
  for (auto it = launch.begin(); it != launch.end(); ++it) {
    if (std::find(std::begin(kHintKeys), std::end(kHintKeys), it.key()) == std::end(kHintKeys)) {
      return Refuse(error, LaunchSpecInvalid("launch hint contains an unsupported field"));
    }
  }
  for (const char* key : kStringHintKeys) {
    if (launch.contains(key) && !launch[key].is_string()) {
      return Refuse(error,
                    LaunchSpecInvalid("executable/interpreter/kind/script/transport/legacy hint must be strings"));
    }
  }
  if (launch.contains("args") && !launch["args"].is_array()) return Refuse(error, "argument rejected");
  // The legacy key's value must be exactly the string "python"; its presence alone sets the flag
  // below.
  if (launch.contains("legacySystemInterpreter") && launch["legacySystemInterpreter"] != "python") {
    return Refuse(error, LaunchSpecInvalid("legacy interpreter must be python"));
  }
  PayloadReader reader(launch);
  LaunchSpec plan;
  plan.executable = reader.String("executable");
  plan.interpreter = reader.String("interpreter");
  plan.kind = reader.String("kind");
  plan.script = reader.String("script");
  plan.transport = reader.String("transport");
  plan.legacySystemInterpreter = launch.contains("legacySystemInterpreter");
  if (launch.contains("args")) {
    for (const json& arg : launch["args"]) {
      // Each element must be a string; a single non-string entry refuses the whole hint.
      if (!arg.is_string()) return Refuse(error, "argument rejected");
      plan.args.push_back(arg.get<std::string>());
    }
  }
  return plan;
}

// out is reset first, so any error leaves it empty.
std::string ResolveSignedLaunch(const json& manifest, const std::string& capability, LaunchSpec& out) {
  out = LaunchSpec{};
  if (capability != "decode" && capability != "realtime") return "capability rejected";
  if (!manifest.is_object() || !manifest.contains("capabilities") ||
      !ArrayHoldsString(manifest["capabilities"], capability)) {
    return "capability rejected";
  }
  // A manifest without "platforms" is accepted on every platform.
  const bool hasPlatforms = manifest.contains("platforms");
  if (hasPlatforms && !ArrayHoldsString(manifest["platforms"], PluginPlatformName())) return "platform rejected";

  json entry;
  if (manifest.contains("launch")) {
    const json& launch = manifest["launch"];
    const json* forCapability = nullptr;
    if (launch.is_object() && launch.contains(PluginPlatformName())) {
      const json& forPlatform = launch[PluginPlatformName()];
      if (forPlatform.is_object() && forPlatform.contains(capability)) forCapability = &forPlatform[capability];
    }
    if (!forCapability) return LaunchSpecInvalid("signed launch does not declare this platform/capability");
    if (!forCapability->is_object() || HasLegacyInterpreterKey(*forCapability)) {
      return LaunchSpecInvalid("signed launch is not an object or contains a legacy override");
    }
    for (auto it = forCapability->begin(); it != forCapability->end(); ++it) {
      // The search stops before the last hint key, so a signed launch accepts every hint field
      // except "legacySystemInterpreter".
      if (std::find(std::begin(kHintKeys), std::end(kHintKeys) - 1, it.key()) == std::end(kHintKeys) - 1) {
        return LaunchSpecInvalid("signed launch contains an unsupported field");
      }
    }
    entry = *forCapability;
  } else {
    // Without a launch object, the launch comes from "entry": "main.py" becomes
    // {legacySystemInterpreter: "python", script: "main.py"}, while any other name, or "" when
    // entry is absent, becomes the executable.
    const std::string file =
        manifest.contains("entry") && manifest["entry"].is_string() ? manifest["entry"].get<std::string>() : "";
    if (file.size() >= 3 && file.compare(file.size() - 3, 3, ".py") == 0) {
      if (hasPlatforms) {
        return LaunchSpecInvalid("system Python inference requires a historical manifest without platforms");
      }
      entry = {{"legacySystemInterpreter", "python"}, {"script", file}};
    } else {
      entry = {{"executable", file}};
    }
  }
  std::string error;
  // The wrapper carries no "platform", so the platform test does not apply here; it was already
  // done on the manifest itself.
  LaunchSpec plan = ParseLaunchHint(DumpCompact(json{{"launch", entry}}), &error);
  if (!error.empty()) return error;
  // The resolved spec always carries a transport, so callers see the default that
  // ResolveLaunchCommand would pick.
  if (plan.transport.empty()) plan.transport = DefaultTransportFor(capability);

  if (manifest.contains("permissions")) {
    // The granted program is the script for the legacy interpreter, the executable when there is
    // one, and the packaged interpreter otherwise.
    const std::string& program =
        plan.legacySystemInterpreter ? plan.script : (!plan.executable.empty() ? plan.executable : plan.interpreter);
    if (!GrantsProgram(manifest["permissions"], capability, program)) {
      return "launch permission denied: signed native.execute does not grant the selected program";
    }
  }
  out = plan;
  return "";
}

// An empty transport compares equal to the capability's default: a decode hint without one matches
// a signed "stdio".
bool LaunchSpecEquals(const LaunchSpec& a, const LaunchSpec& b, const std::string& capability) {
  LaunchSpec left = a, right = b;
  if (left.transport.empty()) left.transport = DefaultTransportFor(capability);
  if (right.transport.empty()) right.transport = DefaultTransportFor(capability);
  return left == right;
}

std::string CheckSignedLaunch(const InstalledPackage& package, const std::string& capability, const LaunchSpec* hint,
                              LaunchSpec& out) {
  // The store mutex is held across reading and verifying, so both files and the manifest come from
  // the same stored state.
  std::lock_guard<std::recursive_mutex> lock(PackageStoreMutex());
  std::string result;
  try {
    // Both names come from the stored identity; refuse ones that would leave the plugin folder.
    std::string zipBytes, signatureText;
    // An invalid id or version, or a file that cannot be read within its size bound, is reported
    // as a missing signature.
    if (!IsValidPluginId(package.pluginId) || !IsValidPluginVersion(package.version) ||
        !ReadFileBytes(PackageVersionFile(package.pluginId, package.version, ".zip"), zipBytes, kMaxPackageZipBytes) ||
        !ReadFileBytes(PackageVersionFile(package.pluginId, package.version, ".signature.json"), signatureText,
                       kMaxSignatureFileBytes)) {
      result = "package signature missing";
    } else {
      const json manifest = json::parse(signatureText);  // throws on invalid JSON
      result = VerifySignedManifest(package, zipBytes, manifest);
      if (result.empty()) result = ResolveSignedLaunch(manifest, capability, out);
      // With no hint only the signed launch is checked; with one, any difference after transport
      // defaulting is a mismatch.
      if (result.empty() && hint && !LaunchSpecEquals(*hint, out, capability)) result = "signed launch mismatch";
    }
  } catch (const std::exception&) {
    // Exceptions from parsing or verification, including malformed signature JSON, become "package
    // signature invalid".
    result = "package signature invalid";
  }
  // An empty result means success and is not logged.
  return LogLaunchRejected(result);
}
