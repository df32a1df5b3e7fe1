/*
 * Connects the host's start-up and shutdown steps to the plugin, realtime, remote, media, update
 * and identity subsystems behind plain functions. The native player table, the media engine
 * provider and the HTTP engine provider are function-local statics built on their first call and
 * shared by every caller. StartRealtimeHub joins plugins and the hub through callbacks,
 * StartRemoteAccess adds the hub's fan-out to remote viewers, and RegisterSubsystemRows puts each
 * subsystem's RPC rows on one dispatcher. DetachPageSinks clears the batch and plugin status sinks
 * that StartRealtimeHub and InstallPluginStatusSink set.
 */
#include "app/subsystem_hooks.h"

#include <memory>
#include <utility>

#include "app/binary_frames.h"
#include "app/native_dialogs.h"
#include "app/update/ota_check.h"
#include "app/update/ota_store.h"
#include "app/window_procs.h"
#include "base/log.h"
#include "base/never_destroyed.h"
#include "bridge/identity/device_key.h"
#include "bridge/identity/installation_id.h"
#include "bridge/rpc_dispatch.h"
#include "bridge/tokens/capability_token_registry.h"
#include "media/export_session.h"
#include "media/media_tools.h"
#include "media/native_media.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/keystore.h"
#include "platform/media_engine.h"
#include "plugins/decode_requests.h"
#include "plugins/native_packs.h"
#include "plugins/package_store.h"
#include "plugins/plugin_host.h"
#include "plugins/plugin_registry.h"
#include "plugins/sdk_discovery.h"
#include "realtime/realtime_hub.h"
#include "remote/out_conn.h"
#include "remote/remote_control.h"
#include "remote/remote_listener.h"
#include "remote/remote_wire.h"

namespace {

// The process's native players; closed at shutdown.
const std::shared_ptr<media::NativePlayerTable>& NativePlayers() {
  // Built on the first call; the same table reaches the native media rows and is what
  // ShutdownNativeMedia closes.
  static base::NeverDestroyed<std::shared_ptr<media::NativePlayerTable>> players(
      std::make_shared<media::NativePlayerTable>());
  return players.get();
}

// The engines handed to their users. Each loads its module beside the executable on its first
// use, not at start-up, and keeps it for the life of the process.
const std::shared_ptr<platform::media::MediaEngineProvider>& MediaEngines() {
  // The load function is handed over uncalled, so building the provider here loads nothing.
  static base::NeverDestroyed<std::shared_ptr<platform::media::MediaEngineProvider>> engines(
      std::make_shared<platform::media::MediaEngineProvider>(platform::media::LoadMediaEngineBesideExecutable));
  return engines.get();
}

// Used only by the update check worker; each call returns the same provider by reference.
platform::HttpEngineProvider& HttpEngine() {
  static base::NeverDestroyed<platform::HttpEngineProvider> engine(platform::LoadHttpEngineBesideExecutable);
  return *engine;
}

}  // namespace

// Export journals are swept in DefaultExportJournalFolder, the same folder the export session in
// RegisterSubsystemRows later uses.
void SweepLeftoversOfEndedRuns() {
  SweepPackageStore();
  SweepOtaLeftovers();
  SweepInterruptedExports(DefaultExportJournalFolder());
  SweepEndedNativePackFolders();
  // The small files written through a temporary one: a kill leaves that one beside them.
  platform::RemoveInterruptedAtomicWrites({InstallationIdPath(), remote::RemoteSettingsPath()});
  platform::SweepInterruptedKeyWrites(platform::SoftwareKeyFolder());
}

// The returned id is discarded; only the call's effect is wanted.
void WarmUpDeviceKey() { GetDeviceKeyId(); }
bool StartNativeMedia() {
  // The FFmpeg side is loaded when a player, probe or export first needs it (MediaEngines), not
  // now; a module that is not there is said now, where start-up says what will not work.
  std::string missing;
  if (!platform::media::MediaEngineModulePresent(&missing)) {
    LogPrintf("[main] media engine unavailable: %s\n", missing.c_str());
    return false;
  }
  // Reached only with the module present; its result is returned as is.
  return media::StartNativeMedia();
}
// Closes the players; the shared table itself stays alive for the process.
void ShutdownNativeMedia() { NativePlayers()->CloseAll(); }
void InstallKickPluginSessionsHook(KickPluginSessionsHook hook) { plugins::SetKickPluginSessionsHook(std::move(hook)); }
void InstallPluginStatusSink(UiTextSink sink) { plugins::SetPluginStatusSink(std::move(sink)); }
void StopAllPlugins() { plugins::StopAllPlugins(); }

// Order: the batch sink, then the stdio publish hook, the plugin host and the generation hook.
// Both stdio lambdas hold the same StdioHook through a shared_ptr, which keeps it alive after this
// returns.
void StartRealtimeHub(UiTextSink batchSink) {
  realtime::RealtimeHub& hub = realtime::RealtimeHub::Instance();
  hub.SetBatchSink(std::move(batchSink));
  // The plugin host's stdio slots are filled here, not from a static initialiser, so the stdio
  // path does not hang on the order in which translation units start.
  realtime::RealtimePluginQueries queries;
  queries.isPluginProcessAlive = plugins::IsPluginProcessAlive;
  queries.getPluginGeneration = plugins::GetPluginGeneration;
  queries.markPluginNeedsOnline = plugins::MarkPluginNeedsOnline;
  // Reports the plugin as stopped with pid and restart count 0 and needsOnline set.
  queries.publishStoppedNeedsOnline = [](const std::string& pluginId) {
    plugins::PublishPluginStatus(pluginId, "stopped", 0, 0, true);
  };
  // The registry is the same singleton given to the plugin host below, so stdio and host check one
  // set of tokens.
  auto stdio = std::make_shared<realtime::StdioHook>(hub, CapabilityTokenRegistry::Instance(), std::move(queries));
  plugins::SetStdioPublishHook(
      [stdio](const std::string& pluginId, const std::string& packageSha256, const nlohmann::json& payload) {
        return plugins::StdioReply{stdio->Publish(pluginId, packageSha256, payload)};
      });
  plugins::PluginHostServices host;
  host.tokens = &CapabilityTokenRegistry::Instance();
  // Looks the hub up on each call rather than capturing it.
  host.endPublisher = [](const std::string& pluginId) { realtime::RealtimeHub::Instance().EndPublisher(pluginId); };
  plugins::InstallPluginHost(std::move(host));
  plugins::SetStdioGenerationHook(
      [stdio](const std::string& pluginId, uint64_t generation) { stdio->BeginGeneration(pluginId, generation); });
}

void StopRealtimeHub() { realtime::RealtimeHub::Instance().Stop(); }

// Only builds callbacks over the plugins and the hub; nothing is started or registered here.
PluginSessionHooks MakePluginSessionHooks() {
  PluginSessionHooks hooks;
  hooks.getPluginGeneration = plugins::GetPluginGeneration;
  hooks.isPluginProcessAlive = plugins::IsPluginProcessAlive;
  hooks.markPluginNeedsOnline = plugins::MarkPluginNeedsOnline;
  hooks.publishPluginStatus = [](const std::string& pluginId, const std::string& state, int64_t pid,
                                 int64_t restarts, bool needsOnline) {
    plugins::PublishPluginStatus(pluginId, state, static_cast<int32_t>(pid), static_cast<int32_t>(restarts),
                                 needsOnline);
  };
  hooks.setPluginTokenStamp = plugins::SetPluginTokenStamp;
  hooks.publish = [](const CapabilityClaims& claims, bool verified, const nlohmann::json& payload,
                     uint64_t generation) {
    return realtime::RealtimeHub::Instance().Publish(claims, verified, payload, generation);
  };
  return hooks;
}

void DetachPageSinks() {
  realtime::RealtimeHub::Instance().SetBatchSink(nullptr);
  plugins::SetPluginStatusSink(nullptr);
}

// The event sink and listener-status hook are stored under the state's mutex, so both are in place
// before remote::Start runs.
void StartRemoteAccess(UiTextSink eventSink) {
  remote::State& state = remote::GetState();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.eventSink = std::move(eventSink);
    state.listenerStatusHook = [&state] { remote::SendListenerStatusEvent(state); };
  }
  // What the hub accepts reaches the LAN viewers; the hub never includes remote.
  realtime::RealtimeHub::Instance().SetFanoutHooks(
      {[](const nlohmann::json& message) { remote::FanOutVerified(message); },
       [](const std::string& pluginId) { remote::FanOutSourceEnded(pluginId); }});
  remote::Start(state);
}
void CloseRemoteOutConns() { remote::CloseAllOutConns(remote::GetState()); }
void StopRemoteListener() { remote::Shutdown(remote::GetState()); }
// For each page connection the hub replays its declarations before remote is told.
void OnPageConnectedSubsystems() {
  realtime::RealtimeHub::Instance().ReplayDeclarations();
  remote::OnPageConnected(remote::GetState());
}
// Runs the check on the calling thread and calls done only after OtaCheckWorker returns; the
// reload callback posts WM_APP_OTA_RELOAD to mainWindow rather than touching the window from this
// thread.
void RunOtaCheckWorker(unsigned long long mainWindow, std::function<void()> done) {
  OtaCheckWorker(HttpEngine(), DefaultOtaServerConfig(),
                 [mainWindow] { platform::ui::PostMessage(mainWindow, WM_APP_OTA_RELOAD, 0, 0); });
  done();
}

// The developer-mode lambdas read dispatcher.developerMode() at each call, so a later change is
// seen; they hold the dispatcher by reference, so it must outlive the rows.
void RegisterSubsystemRows(RpcDispatch& dispatcher, BinaryFrameTargets& binaryTargets) {
  plugins::RegisterSdkRows(dispatcher.routes(), [&dispatcher] { return dispatcher.developerMode(); });
  plugins::RegisterNativePackRows(dispatcher.routes());
  plugins::RegisterDecodeRows(dispatcher.routes(), [&dispatcher] { return dispatcher.developerMode(); },
                              dispatcher.sharedBlobRouter());
  RegisterDeviceIdentityRows(dispatcher.routes());
  RegisterOtaRows(dispatcher.routes());
  RegisterNativeDialogRows(dispatcher.routes());
  plugins::RegisterPluginRegistryRows(dispatcher, CapabilityTokenRegistry::Instance());
  // One export per dispatcher: its rows and the page's frames share the session.
  auto exportSession = std::make_shared<NativeExportSession>(MediaEngines(), DefaultExportJournalFolder());
  // Both frame targets below capture this shared_ptr, so the session lives as long as
  // binaryTargets or the export rows hold it.
  media::RegisterExportRows(dispatcher.routes(), exportSession);
  binaryTargets.writeVideoFrame = [exportSession](const uint8_t* rgba, size_t length, uint32_t width,
                                                  uint32_t height, double timeUs) {
    exportSession->WriteVideoFrame(rgba, length, width, height, timeUs);
  };
  binaryTargets.writeAudioFrames = [exportSession](const uint8_t* samples, size_t length, uint32_t frames,
                                                   uint32_t channels) {
    exportSession->WriteAudioFrames(samples, length, frames, channels);
  };
  // A package's run is stopped before its files go.
  plugins::RegisterPackageStoreRows(dispatcher.routes(), [](const std::string& pluginId) {
    plugins::StopRealtimePlugin(pluginId);
  });
  plugins::RegisterPluginHostRows(dispatcher.routes(), [&dispatcher] { return dispatcher.developerMode(); });
  // Shares the player table that ShutdownNativeMedia closes and the blob router the decode rows
  // were given.
  media::RegisterNativeMediaRows(dispatcher.routes(), MediaEngines(), NativePlayers(), dispatcher.sharedBlobRouter());
  media::RegisterMediaToolRows(dispatcher.routes(), MediaEngines());
  remote::RegisterRemoteRows(dispatcher.routes());
}
