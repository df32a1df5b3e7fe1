/*
 * Serves the decode and cancel RPC routes: each decode request runs DecodeTelemetryPlugin on its
 * own detached thread, which checks the payload, builds a PluginLaunchContext from it and takes
 * one of two roads. The converter road binds a registered vendor SDK, converts the input into a
 * pack file in a marked temporary folder, and registers that pack. The JSON road runs a decoder
 * that answers in JSON. During conversion the decode id sits in an in-flight table with a shared
 * cancel flag. A cancel sets that flag, or is kept as an early cancel for an id that has not
 * started and is taken up when that id enters. Both tables are changed only under
 * NativeDecodeMutex.
 */
#include "plugins/decode_requests.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "base/never_destroyed.h"
#include "base/strings.h"
#include "base/thread.h"
#include "bridge/blob_chunk_router.h"
#include "bridge/rpc_routes.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "plugins/launch_command.h"
#include "plugins/launch_spec.h"
#include "plugins/native_packs.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace plugins {

namespace {

constexpr const char* kPdsClass = "{C56F2FAA-CC2A-11D4-891A-00508B60DCA6}";
constexpr const char* kBmsClass = "{ADA4F637-C3BC-4081-90C4-BE034E679C99}";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// inFlight and earlyCancels are touched only under NativeDecodeMutex, and clock only under
// clockMutex. Now() runs with NativeDecodeMutex held, so where both are taken, NativeDecodeMutex
// comes first.
struct DecodeTables {
  std::unordered_map<std::string, CancelFlag> inFlight;
  std::map<std::string, Clock::time_point> earlyCancels;
  std::mutex clockMutex;
  DecodeClock clock;
};

// A function-local static, so the tables are built on first use, whether that is a decode, a
// cancel or a test hook.
DecodeTables& Tables() {
  static base::NeverDestroyed<DecodeTables> tables;
  return *tables;
}

// A clock set through SetDecodeClockForTesting replaces the steady clock for early-cancel ages.
Clock::time_point Now() {
  DecodeTables& tables = Tables();
  std::lock_guard<std::mutex> lock(tables.clockMutex);
  return tables.clock ? tables.clock() : Clock::now();
}

// Every failure has fallback true. The message goes through ToValidUtf8 because the reply is
// dumped as JSON, and nlohmann's dump throws on invalid UTF-8 by default.
json Failure(const std::string& message, const std::string& code = "") {
  json reply = {{"ok", false}, {"fallback", true}, {"error", ToValidUtf8(message)}};
  if (!code.empty()) reply["code"] = code;
  return reply;
}

json Classified(const std::string& text) {
  const LaunchFailure failure = ClassifyLaunchFailure(text);
  return Failure(failure.message, failure.code);
}

// Refuses the empty id and any id longer than kMaxDecodeIdChars, so neither table gains such a
// key.
bool ValidDecodeId(const std::string& id) { return !id.empty() && id.size() <= kMaxDecodeIdChars; }

// The error_code overload keeps a failed delete from throwing; leftovers are ignored.
void RemoveFolder(const std::string& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

std::string NewPackId() {
  uint8_t bytes[16];
  // A short or failed read yields "", which CreatePackFolder turns into a failure reply.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "";
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // a version 4 GUID
  // Sets the RFC 4122 variant bits (10xxxxxx) next to the version nibble above.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  return HexLower(bytes, sizeof bytes);
}

// For the request log only: the JSON type of "launch", never its content.
const char* LaunchTypeName(const json& payload) {
  auto it = payload.find("launch");
  return it == payload.end() ? "missing" : it->type_name();
}

// Says only whether a key holds non-empty text, so the log carries no ids or hashes.
const char* Presence(const json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty() ? "present" : "missing";
}

// The SDK folder a converter decodes with: the one registered for the converter's class, else
// the first one discovery finds for its kind.
std::string RegisteredSdkFolder(const std::string& kind, const SdkSearchPlaces& places) {
  // A registered class folder wins; otherwise a discovered record of the same kind or of kind
  // "both" is taken.
  std::string folder = FindComServerFolder(kind == "pds" ? kPdsClass : kBmsClass, places);
  if (!folder.empty()) return folder;
  for (const SdkRecord& record : DiscoverLocalLibraries("", places)) {
    if (record.kind == kind || record.kind == "both") return record.folder;
  }
  return "";
}

// The success reply of either road: the decoder's result with the library it decoded with.
json VerifiedReply(json result, const PluginLaunchContext& context) {
  return {{"ok", true},
          {"result", std::move(result)},
          {"provenance", "verified"},
          {"libraryId", ToValidUtf8(context.inputs.localLibraryRoot)},
          {"version", ToValidUtf8(context.inputs.localLibraryVersion)}};
}

// Binds the vendor installation a converter decodes with to its launch; a failure reply when
// none is registered or the page's folder setting names another one.
std::optional<json> BindRegisteredSdk(const json& payload, bool pds, PluginLaunchContext& context,
                                      const SdkSearchPlaces& places) {
  const std::string kind = pds ? "pds" : "bmsapi";
  const std::string comFolder = RegisteredSdkFolder(kind, places);
  const SdkRecord probe = comFolder.empty() ? SdkRecord() : ProbeSdkFolder(comFolder);
  // An empty probe kind covers both no folder found and a folder that did not probe as an SDK.
  if (probe.kind.empty()) {
    return pds ? Failure("Pi Data Access Objects is not installed or x64 DAE COM registration is missing",
                         "pi_dao_not_installed")
               : Failure("Bosch BMS2API is not installed or x64 COM registration is missing",
                         "local_library_not_configured");
  }
  const std::string configured = PayloadReader(payload).String("localLibraryRoot");
  if (!configured.empty()) {
    std::error_code ec;
    // Any error from fs::equivalent, such as a path that does not exist, counts as a mismatch, so
    // the page's setting can only confirm the registered folder.
    if (!fs::equivalent(configured, comFolder, ec) || ec) {
      return Failure(
          "SDK folder differs from the registered vendor COM installation; the folder setting is validation only",
          "local_library_not_configured");
    }
  }
  // These inputs are what the converter launches with and what VerifiedReply reports as libraryId
  // and version.
  context.inputs.localLibraryRoot = comFolder;
  context.inputs.localLibraryKind = kind;
  context.inputs.localLibraryVersion = probe.version;
  LogPrintf("[plugin] registered vendor COM: %s\n", comFolder.c_str());
  return std::nullopt;
}

// The temporary folder one conversion writes its pack into, held by its owner mark.
struct PackFolder {
  std::string packId;
  std::string folder;
  std::string packPath;
  platform::UniqueFd ownerMark;
};

// Makes the pack folder and marks it as this run's; a failure reply when that cannot be done.
std::optional<json> CreatePackFolder(PackFolder& pack) {
  // A fresh random id per run, so concurrent conversions never share a folder.
  pack.packId = NewPackId();
  if (pack.packId.empty()) return Failure("temporary pack ID failed");
  pack.folder = NativePackFolder(pack.packId);
  // The user's alone, like the pack inside it (0600).
  if (platform::TempDir().size() > 260 || mkdir(pack.folder.c_str(), 0700) != 0) {
    return Failure("temporary pack directory failed");
  }
  // Marked as this run's before anything large goes in, so a kill from here on leaves a folder
  // that the next start recognises as an ended run's and deletes.
  pack.ownerMark = ClaimNativePackFolder(pack.folder);
  // Without the owner mark the folder could not be told apart from an abandoned one, so it is
  // removed and the run refused.
  if (!pack.ownerMark) {
    RemoveFolder(pack.folder);
    return Failure("temporary pack directory failed");
  }
  pack.packPath = platform::JoinPath(pack.folder, "session.pack.bin");
  return std::nullopt;
}

// Enters the decode into the in-flight table, taking a cancel that came before it; null when the
// id is unusable or taken, or the table is full.
CancelFlag EnterInFlight(const std::string& decodeId) {
  CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(NativeDecodeMutex());
  DecodeTables& tables = Tables();
  if (tables.inFlight.size() >= kMaxDecodesInFlight || !ValidDecodeId(decodeId) || tables.inFlight.count(decodeId)) {
    return nullptr;
  }
  tables.inFlight.emplace(decodeId, flag);
  // An early cancel is always consumed here, but it sets the flag only if younger than
  // kEarlyCancelLife; a stale one is dropped without effect.
  if (auto it = tables.earlyCancels.find(decodeId); it != tables.earlyCancels.end()) {
    if (Now() - it->second < kEarlyCancelLife) flag->store(true);
    tables.earlyCancels.erase(it);
  }
  return flag;
}

// Must follow every successful EnterInFlight, or the id stays taken and counts against
// kMaxDecodesInFlight.
void LeaveInFlight(const std::string& decodeId) {
  std::lock_guard<std::mutex> lock(NativeDecodeMutex());
  Tables().inFlight.erase(decodeId);
}

// Where the converter reads its input: a page-held stream or inline bytes spooled to spool, or
// the user's file where it is. Returns an error text, "" when inputPath is set.
std::string PrepareConverterInput(const json& payload, const std::string& spool, bool fromBlob,
                                  const std::function<bool()>& cancelled, const DecodeProgressFn& progress,
                                  const PluginInputReader& reader, std::string& inputPath) {
  if (fromBlob) {
    inputPath = spool;
    return reader ? reader(payload, spool, cancelled, progress) : "input stream unsupported";
  }
  const std::string path = PayloadReader(payload).String("path");
  if (!path.empty()) {
    inputPath = path;
    return "";
  }
  const std::vector<uint8_t> bytes = Base64Decode(PayloadReader(payload).String("b64"));
  // An undecodable or empty "b64" decodes to no bytes and is refused here with the oversized case.
  if (bytes.empty() || bytes.size() > kMaxSpooledInputBytes) return "missing or oversized selected input";
  if (!platform::WriteFileAtomic(spool, std::string(bytes.begin(), bytes.end()), 0600)) {
    return "could not spool selected input";
  }
  inputPath = spool;
  return "";
}

// A page-held input has reported its transfer as 0 to 0.3; the conversion fills the rest.
DecodeProgressFn ConversionProgress(const DecodeProgressFn& progress, bool fromBlob) {
  // progress is captured by reference, so the returned function must not outlive it; ConverterRoad
  // uses it only within RunPackConverter. Example: a stream input's ratio 0.5 is reported as 0.3 +
  // 0.35 = 0.65, while other inputs pass through unchanged.
  return [&progress, fromBlob](const json& value) {
    if (!progress) return;
    auto it = value.find("ratio");
    if (!fromBlob || it == value.end() || !it->is_number()) return progress(value);
    json copy = value;
    copy["ratio"] = 0.3 + 0.7 * it->get<double>();
    progress(copy);
  };
}

// Checks the finished pack's size and registers it for the page: the success reply, or a
// failure reply with the pack folder gone.
json RegisterFinishedPack(PackFolder& pack, const PluginLaunchContext& context) {
  // Every refusal removes the folder. On success the owner mark moves into the registration, which
  // then holds the folder.
  std::error_code ec;
  const uint64_t size = fs::file_size(pack.packPath, ec);
  if (ec || size < kMinNativePackBytes) {
    RemoveFolder(pack.folder);
    return Failure("converter returned a truncated pack");
  }
  if (size > kMaxNativePackBytes) {
    RemoveFolder(pack.folder);
    return Failure("decoded pack exceeds 2 GiB limit");
  }
  bool registered;
  {
    std::lock_guard<std::mutex> lock(NativeDecodeMutex());
    registered = RegisterNativePack(pack.packId, pack.folder, context.pluginId, size, std::move(pack.ownerMark));
  }
  // Called outside NativeDecodeMutex, after the registration has released it.
  DeleteRetiredNativePacks();  // what the registration's purge set aside
  if (!registered) {
    RemoveFolder(pack.folder);
    return Failure("too many local packs open; close an imported session first");
  }
  return VerifiedReply({{"format", "qvn-pack-v1"}, {"packId", pack.packId}, {"size", size}}, context);
}

json ConverterRoad(const json& payload, PluginLaunchContext& context, const std::string& fileName,
                   const DecodeProgressFn& progress, const PluginInputReader& reader, const DecodeOptions& options,
                   const SdkSearchPlaces& places) {
  // The SDK is bound before the folder is made, so a refusal there leaves nothing to clean up.
  const bool pds = context.pluginId == kPdsConverterId;
  if (std::optional<json> refusal = BindRegisteredSdk(payload, pds, context, places)) return *refusal;
  PackFolder pack;
  if (std::optional<json> refusal = CreatePackFolder(pack)) return *refusal;

  const std::string decodeId = PayloadReader(payload).String("decodeId");
  const CancelFlag flag = EnterInFlight(decodeId);
  if (!flag) {
    RemoveFolder(pack.folder);
    return Failure("decode request ID rejected");
  }
  const std::function<bool()> cancelled = [flag] { return flag->load(); };
  const std::string spool = platform::JoinPath(pack.folder, pds ? "input.pds" : "input.bmsbin");
  const bool fromBlob = payload.contains("inputBlob");
  std::string inputPath;
  std::string error = PrepareConverterInput(payload, spool, fromBlob, cancelled, progress, reader, inputPath);
  if (error.empty()) {
    error = RunPackConverter(context, inputPath, pack.packPath, fileName, cancelled,
                             ConversionProgress(progress, fromBlob), options.limits);
  }
  // Leaves the table whether conversion succeeded or not. The spool copy is deleted on both
  // outcomes, while the pack stays for RegisterFinishedPack.
  LeaveInFlight(decodeId);
  std::error_code ignored;
  fs::remove(spool, ignored);

  if (!error.empty()) {
    RemoveFolder(pack.folder);
    return Classified(error);
  }
  return RegisterFinishedPack(pack, context);
}

// No in-flight entry or cancel flag exists on this road, so a cancel only becomes an early cancel.
// A page-held stream is not read here.
json JsonRoad(const json& payload, bool developerMode, PluginLaunchContext& context, const std::string& fileName,
              const DecodeOptions& options, const SdkSearchPlaces& places) {
  const std::optional<SdkRecord> library = SelectLocalLibrary(payload, developerMode, fileName, places);
  if (!library) return Failure("local library directory is not configured", "local_library_not_configured");
  context.inputs.localLibraryRoot = library->folder;
  context.inputs.localLibraryKind = library->kind;
  context.inputs.localLibraryVersion = library->version;

  json request = {{"op", "decode"}, {"fileName", fileName}};
  // "path" wins over "b64", and either is passed to the decoder as given.
  if (auto it = payload.find("path"); it != payload.end()) {
    request["path"] = *it;
  } else if (auto b64 = payload.find("b64"); b64 != payload.end()) {
    request["b64"] = *b64;
  } else {
    return Failure("missing path");
  }
  std::string out;
  const std::string error = RunJsonDecoder(context, request.dump(), &out, options.limits);
  if (!error.empty()) return Classified(error);
  // Parsed without exceptions; a discarded value marks output that is not JSON.
  json result = json::parse(out, nullptr, false);
  if (result.is_discarded()) return Failure("decoder returned invalid JSON");
  return VerifiedReply(std::move(result), context);
}

}  // namespace

// A non-object payload is read as an empty object, so every find below is a plain miss and the
// request ends at the missing launch check.
json DecodeTelemetryPlugin(const json& payloadIn, bool developerMode, const DecodeProgressFn& progress,
                           const PluginInputReader& reader, const DecodeOptions& options) {
  static const json kEmpty = json::object();
  const json& payload = payloadIn.is_object() ? payloadIn : kEmpty;
  LogPrintf("[plugin] decode request: pluginId=%s packageSha256=%s launchType=%s settings=%s\n",
            Presence(payload, "pluginId"), Presence(payload, "packageSha256"), LaunchTypeName(payload),
            payload.contains("pluginSettings") ? "present" : "missing");

  // Outside developer mode, a request that brings its own entry code or an extra folder is refused
  // before anything else is read.
  if (!developerMode) {
    if (payload.contains("entryFiles") || payload.contains("entryName")) {
      return Failure("caller-supplied plugin code requires plugin developer mode", "E_DEVELOPER_MODE_REQUIRED");
    }
    auto extra = payload.find("extraDir");
    if (extra != payload.end() && extra->is_string() && !extra->get_ref<const std::string&>().empty()) {
      return Failure("extraDir requires plugin developer mode", "E_DEVELOPER_MODE_REQUIRED");
    }
  }
  auto launch = payload.find("launch");
  if (launch == payload.end() || !launch->is_object()) {
    return Classified("launch missing: decode payload has no launch object");
  }
  // Members read as text must be text: anything else is answered, never guessed at.
  PayloadReader strings(payload);
  // Each read records a type error in strings, so one check reports any member that is present but
  // not text.
  for (const char* key : {"pluginId", "packageSha256", "fileName", "decodeId", "path", "b64", "localLibraryRoot"}) {
    strings.String(key);
  }
  if (!strings.ok()) return Failure(strings.Error());

  PluginLaunchContext context;
  context.pluginId = PayloadReader(payload).String("pluginId");
  context.packageSha256 = PayloadReader(payload).String("packageSha256");
  context.capability = "decode";
  if (auto settings = payload.find("pluginSettings"); settings != payload.end() && settings->is_object()) {
    context.inputs.pluginSettings = DumpCompact(*settings);
  }
  // The hint's text holds only the members it reads, so a page's "b64" input is not written out
  // and parsed once more.
  json hint = json::object();
  // Only these three members are copied, so a large "b64" is not dumped and parsed again.
  for (const char* key : {"launch", "executable", "platform"}) {
    if (auto it = payload.find(key); it != payload.end()) hint[key] = *it;
  }
  std::string error;
  context.launch = ParseLaunchHint(DumpCompact(hint), &error);
  if (!error.empty()) return Classified(error);

  const std::string fileName = PayloadReader(payload).String("fileName");
  // A PDS request whose launch names no executable is refused here rather than sent down the JSON
  // road.
  if (context.pluginId == kPdsConverterId && context.launch.executable.empty()) {
    return Failure(
        "update the PDS plugin to the native Pi DAE converter package; the legacy Python adapter does not implement "
        "this SDK",
        "plugin_update_required");
  }
  SdkSearchPlaces defaults;
  // Default search places are built only when the caller gave none.
  if (!options.places) defaults = DefaultSdkSearchPlaces();
  const SdkSearchPlaces& places = options.places ? *options.places : defaults;
  // Only a native converter id that names an executable takes the converter road; every other
  // request goes to the JSON road.
  if (IsNativeConverterId(context.pluginId) && !context.launch.executable.empty()) {
    return ConverterRoad(payload, context, fileName, progress, reader, options, places);
  }
  return JsonRoad(payload, developerMode, context, fileName, options, places);
}

// Always replies ok. An id in flight has its flag set. A valid id not yet in flight is stored with
// the current time, after expired entries are purged. When the table is full and the id is new,
// the first entry in id order gives way.
json CancelNativePluginDecode(const json& payload) {
  const std::string decodeId = payload.is_object() ? PayloadReader(payload).String("decodeId") : std::string();
  std::lock_guard<std::mutex> lock(NativeDecodeMutex());
  DecodeTables& tables = Tables();
  if (auto it = tables.inFlight.find(decodeId); it != tables.inFlight.end()) {
    it->second->store(true);
  } else if (ValidDecodeId(decodeId)) {
    const Clock::time_point now = Now();
    for (auto early = tables.earlyCancels.begin(); early != tables.earlyCancels.end();) {
      early = now - early->second >= kEarlyCancelLife ? tables.earlyCancels.erase(early) : std::next(early);
    }
    if (!tables.earlyCancels.count(decodeId) && tables.earlyCancels.size() >= kMaxEarlyCancels) {
      tables.earlyCancels.erase(tables.earlyCancels.begin());
    }
    tables.earlyCancels[decodeId] = now;
  }
  return {{"ok", true}};
}

// Any of the three keys missing from the payload is sent as null, so each event has the same
// shape.
json MakeDecodeProgressEvent(const json& progress, const json& payload) {
  json event = progress.is_object() ? progress : json::object();
  event["type"] = "plugin.decodeProgress";
  for (const char* key : {"pluginId", "fileName", "decodeId"}) {
    auto it = payload.is_object() ? payload.find(key) : payload.end();
    event[key] = payload.is_object() && it != payload.end() ? *it : json(nullptr);
  }
  return event;
}

// Takes only clockMutex, so it can be called while no decode holds NativeDecodeMutex.
void SetDecodeClockForTesting(DecodeClock clock) {
  DecodeTables& tables = Tables();
  std::lock_guard<std::mutex> lock(tables.clockMutex);
  tables.clock = std::move(clock);
}

// Clears both tables under NativeDecodeMutex; the test clock is left as it is.
void ResetDecodeTablesForTesting() {
  std::lock_guard<std::mutex> lock(NativeDecodeMutex());
  Tables().inFlight.clear();
  Tables().earlyCancels.clear();
}

namespace {

// The thread body of one decode request.
void DecodePluginWorker(RpcOutletPtr outlet, std::shared_ptr<BlobChunkRouter> router, json id, json payload,
                        bool developerMode, uint64_t generation) {
  const DecodeProgressFn sink = [&outlet, &payload](const json& progress) {
    if (outlet) outlet->SendText(DumpCompact(MakeDecodeProgressEvent(progress, payload)));
  };
  const PluginInputReader reader = MakePluginInputReader(outlet, router, generation);
  json result;
  try {
    result = DecodeTelemetryPlugin(payload, developerMode, sink, reader);
  } catch (const std::exception& e) {
    LogPrintf("[plugin] decode failed: %s\n", e.what());
    result = Failure(std::string("decode failed: ") + e.what());
  }
  if (outlet) outlet->SendText(MakeRpcReply(id, "data", result));
  // A decode reads and writes many MiB on this short-lived thread; the allocator would keep them.
  platform::ReturnFreeMemoryToSystem();
}

}  // namespace

void RegisterDecodeRows(RpcRouteTable& routes, std::function<bool()> developerMode,
                        std::shared_ptr<BlobChunkRouter> blobRouter) {
  // Both route names share one handler. The worker gets its own copies of the outlet, id and
  // payload, and the connection's generation at request time is passed to the input reader.
  routes.Register({"decodeTelemetryPlugin", "decodeNativePlugin"}, [developerMode, blobRouter](const RpcRequest& r) {
    const bool dev = developerMode ? developerMode() : false;
    const uint64_t generation = r.outlet ? r.outlet->Generation() : 0;
    bool started = base::StartDetachedThread(
        "decode", [outlet = r.outlet, blobRouter, id = r.id, payload = r.payload, dev, generation] {
          DecodePluginWorker(outlet, blobRouter, id, payload, dev, generation);
        });
    if (!started) r.ReplyError("could not start worker");
  });
  // A cancel runs on the route's own call and replies at once, without a thread.
  routes.Register({"cancelNativePluginDecode"},
                  [](const RpcRequest& r) { r.Reply(CancelNativePluginDecode(r.payload)); });
}

}  // namespace plugins
