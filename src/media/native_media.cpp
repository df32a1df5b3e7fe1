/*
 * Turns the page's player requests into calls on NativePlayer objects kept in a shared
 * NativePlayerTable keyed by player id. For createNativePlayer, the row checks the payload, then a
 * detached worker builds and opens the player, enters it in the table and only then answers.
 * destroyNativePlayer takes the entry out, answers, and closes the player on another worker. The
 * control rows look a player up and answer at once on the calling thread. CheckTypes replies to
 * any wrongly typed key first, so the member helpers only fall back to a default for keys that are
 * absent or not numbers.
 */
#include "media/native_media.h"

#include <cmath>
#include <limits>
#include <vector>

#include "base/json.h"
#include "base/thread.h"
#include "platform/media_source.h"

using nlohmann::json;

namespace media {

namespace {

// Player ids share the router's key space with decode inputs (2^31 and up), so they stay below.
constexpr uint32_t kMaxPlayerID = 0x7FFFFFFFu;

int32_t PlayerID(const json& payload) {
  // Ids above kMaxPlayerID become 0, which create rejects, so no player is ever stored under 0 and
  // lookups of it find nothing.
  const uint32_t id = Id32(payload, "playerID");
  return id <= kMaxPlayerID ? static_cast<int32_t>(id) : 0;
}

// A number member as an int: whole numbers clamped to the int range, fractions truncated.
int IntMember(const json& payload, const char* key, int fallback) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number()) return fallback;
  const double v = it->get<double>();
  // NaN fails both range comparisons below and would reach the cast, so it is caught first.
  if (std::isnan(v)) return fallback;
  // Compared as doubles before the cast, because casting an out-of-range double to int is
  // undefined; for example 3e9 gives INT_MAX and -1.5 truncates to -1.
  if (v >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

double DoubleMember(const json& payload, const char* key, double fallback) {
  auto it = payload.find(key);
  // Unlike IntMember, NaN and infinities pass through unchanged; Seek and SetRate do their own
  // clamping.
  return it != payload.end() && it->is_number() ? it->get<double>() : fallback;
}

bool CheckTypes(const RpcRequest& r, std::initializer_list<const char*> strings,
                std::initializer_list<const char*> numbers) {
  // Replies at most once: a string error is sent and the number check is skipped; otherwise the
  // first number error is sent.
  PayloadReader reader(r.payload);
  for (const char* key : strings) reader.String(key);
  if (!reader.ok()) {
    r.ReplyError(reader.Error());
    return false;
  }
  const std::string error = NumberTypeError(r.payload, numbers);
  if (!error.empty()) r.ReplyError(error);
  return error.empty();
}

void CloseOnWorker(std::shared_ptr<NativePlayer> player) {
  // A null player, from destroying an id with no entry, needs no closing; otherwise the worker's
  // copy keeps the player alive until its Close returns.
  if (!player) return;
  // Not on the connection thread: the pump may be waiting for a chunk that thread delivers.
  base::StartDetachedThread("native-player-close", [player] { player->Close(); });
}

}  // namespace

std::shared_ptr<NativePlayer> NativePlayerTable::Find(int32_t playerID) {
  // Returns a shared reference, so a caller can go on using the player after the lock drops even
  // if another thread removes it.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = players_.find(playerID);
  return it == players_.end() ? nullptr : it->second;
}

std::shared_ptr<NativePlayer> NativePlayerTable::Insert(int32_t playerID, std::shared_ptr<NativePlayer> player) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shut_) return player;
  // operator[] makes an empty slot for a new id, so the swap hands back null; for an existing id
  // it hands back the previous player, e.g. Insert(5, B) when 5 holds A stores B and returns A.
  std::shared_ptr<NativePlayer>& slot = players_[playerID];
  std::swap(slot, player);
  return player;
}

std::shared_ptr<NativePlayer> NativePlayerTable::Remove(int32_t playerID) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = players_.find(playerID);
  if (it == players_.end()) return nullptr;
  // Moved out before erase so the table's reference becomes the caller's.
  std::shared_ptr<NativePlayer> player = std::move(it->second);
  players_.erase(it);
  return player;
}

void NativePlayerTable::CloseAll() {
  std::unordered_map<int32_t, std::shared_ptr<NativePlayer>> players;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = true;
    // With shut_ set, a create still in flight gets its own player back from Insert and closes it
    // as the replaced one.
    players.swap(players_);
  }
  // Closed outside the lock because each Close joins that player's pump thread.
  for (auto& [id, player] : players) player->Close();
}

size_t NativePlayerTable::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return players_.size();
}

bool StartNativeMedia() {
  platform::media::StartMediaFacility();
  return true;
}

namespace {

// Opening a source takes a while, so a worker opens the player and answers.
void RegisterCreateRow(RpcRouteTable& routes, std::shared_ptr<platform::media::MediaEngineProvider> engines,
                       std::shared_ptr<NativePlayerTable> players, std::shared_ptr<BlobChunkRouter> router,
                       NativePlayerOptions options) {
  routes.Register({"createNativePlayer"}, [engines, players, router, options](const RpcRequest& r) {
    if (!CheckTypes(r, {"path"}, {"playerID", "fileSize", "width", "height"})) return;
    const int32_t playerID = PlayerID(r.payload);
    std::string path = PayloadReader(r.payload).String("path");
    // A playerID of 0 covers both a missing id and one above kMaxPlayerID.
    if (playerID == 0 || path.empty()) return r.ReplyError("Invalid parameters");
    const double size = DoubleMember(r.payload, "fileSize", 0);
    // Sizes that are not positive, or that reach 2^53 where a double no longer counts every
    // integer, become 0; a blob source then fails in Create, while a file path does not use the
    // size.
    const int64_t fileSize = size > 0 && size < 9007199254740992.0 ? static_cast<int64_t>(size) : 0;
    const int width = IntMember(r.payload, "width", 0), height = IntMember(r.payload, "height", 0);
    RpcOutletPtr outlet = r.outlet;
    // With no outlet, nothing could carry the worker's answer, so no worker is started.
    if (!outlet) return;
    json id = r.id;
    const bool started = base::StartDetachedThread("native-player-create", [=, path = std::move(path)] {
      auto player = std::make_shared<NativePlayer>(engines, outlet, router, playerID, options);
      NativePlayer::Opened opened;
      // A failed player is never entered in the table, so it is only destroyed when this worker
      // returns, and its destructor's Close does the cleanup.
      if (!player->Create(path, fileSize, width, height, &opened)) {
        const std::string why = player->lastError().empty() ? "failed to open video source" : player->lastError();
        outlet->SendText(MakeRpcReply(id, "error", "native player: " + why));
        return;
      }
      // The replaced player is closed before the answer, so its last frames come first.
      if (std::shared_ptr<NativePlayer> old = players->Insert(playerID, player)) old->Close();
      outlet->SendText(MakeRpcReply(id, "data",
                                    {{"success", true},
                                     {"duration", opened.duration},
                                     {"videoWidth", opened.videoWidth},
                                     {"videoHeight", opened.videoHeight}}));
    });
    // When no thread could start, the request is answered here on the calling thread instead.
    if (!started) r.ReplyError("native player: failed to open video source");
  });
}

// The controls of an open player answer at once; the table's lock is held for the lookup only.
void RegisterControlRows(RpcRouteTable& routes, std::shared_ptr<NativePlayerTable> players) {
  // Wraps a plain function so every control row shares the type check and the lookup; the local
  // shared_ptr keeps the player alive while body runs.
  auto control = [players](void (*body)(const RpcRequest&, NativePlayer&)) {
    return [players, body](const RpcRequest& r) {
      // All five number keys are type-checked for every control, even those a row does not read.
      if (!CheckTypes(r, {}, {"playerID", "timeSec", "rate", "width", "height"})) return;
      const int32_t playerID = PlayerID(r.payload);
      std::shared_ptr<NativePlayer> player = playerID != 0 ? players->Find(playerID) : nullptr;
      if (!player) return r.ReplyError("player not found");
      body(r, *player);
    };
  };
  routes.Register({"playerPlay"}, control([](const RpcRequest& r, NativePlayer& p) {
                    p.Play();
                    r.Reply({{"success", true}, {"time", p.CurrentTime()}});
                  }));
  routes.Register({"playerPause"}, control([](const RpcRequest& r, NativePlayer& p) {
                    p.Pause();
                    r.Reply({{"success", true}, {"time", p.CurrentTime()}});
                  }));
  // Answers with t as sent, not the value after Seek clamps it to zero, kMaxSeekSeconds or the
  // duration.
  routes.Register({"playerSeek"}, control([](const RpcRequest& r, NativePlayer& p) {
                    const double t = DoubleMember(r.payload, "timeSec", 0);
                    p.Seek(t);
                    r.Reply({{"success", true}, {"time", t}});
                  }));
  routes.Register({"playerSetRate"}, control([](const RpcRequest& r, NativePlayer& p) {
                    // A missing rate means 1.0; SetRate clamps the value into kMinRate..kMaxRate.
                    p.SetRate(DoubleMember(r.payload, "rate", 1.0));
                    r.Reply({{"success", true}, {"time", p.CurrentTime()}});
                  }));
  routes.Register({"playerSetSize"}, control([](const RpcRequest& r, NativePlayer& p) {
                    // A missing or non-positive width or height reads as 0 or less, and
                    // SetOutputSize then leaves that side unchanged.
                    p.SetOutputSize(IntMember(r.payload, "width", 0), IntMember(r.payload, "height", 0));
                    r.Reply({{"success", true}});
                  }));
  routes.Register({"playerSetVolume"}, control([](const RpcRequest& r, NativePlayer&) {
                    r.Reply({{"success", true}});  // the player has no audio
                  }));
  routes.Register({"playerGetTime"}, control([](const RpcRequest& r, NativePlayer& p) {
                    // paused is just !playing, so a player that reached end of stream also reads
                    // as paused.
                    r.Reply({{"success", true},
                             {"time", p.CurrentTime()},
                             {"duration", p.duration()},
                             {"paused", !p.playing()},
                             {"rate", p.rate()}});
                  }));
}

}  // namespace

void RegisterNativeMediaRows(RpcRouteTable& routes, std::shared_ptr<platform::media::MediaEngineProvider> engines,
                             std::shared_ptr<NativePlayerTable> players, std::shared_ptr<BlobChunkRouter> router,
                             NativePlayerOptions options) {
  // engines and router go only to the create row, so they are moved; players is also needed by the
  // destroy and control rows.
  RegisterCreateRow(routes, std::move(engines), players, std::move(router), std::move(options));
  routes.Register({"destroyNativePlayer"}, [players](const RpcRequest& r) {
    if (!CheckTypes(r, {}, {"playerID"})) return;
    // Answers success even when no player had the id; the close happens after the answer, off this
    // thread.
    std::shared_ptr<NativePlayer> player = players->Remove(PlayerID(r.payload));
    r.Reply({{"success", true}});
    CloseOnWorker(std::move(player));
  });
  RegisterControlRows(routes, std::move(players));
}

}  // namespace media
