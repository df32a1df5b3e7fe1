#pragma once
// The realtime hub: where publisher plugins' sequenced messages are checked, ordered per
// publisher and per plugin run (generation), stamped with source and provenance, and sent to
// the page in "rt.batch" texts: a batch is formed by the fourth pending message or by the
// flush every 50 ms, and every batch goes into one queue to the page.
//
// Threads: publishers call Publish from the bridge's plugin connection threads and the plugin
// host's stdout readers; the plugin host calls BeginGeneration and EndPublisher; a new page
// connection's thread calls ReplayDeclarations; the page sender is the hub's own thread: it
// flushes every 50 ms and alone sends the batches, so a page that stops reading holds up that
// thread, and a publisher only for up to kPageStallGrace when the queue reaches its bound as the
// page stops. Stop (or the destructor) joins it.
// Each message's page text is written on the thread that publishes it, so the writing runs in
// parallel and the sender only joins finished texts into batches; the sender is woken only when
// it sleeps and then takes everything queued, so a busy hub costs one wake and one lock per
// round of the sender, not per batch.
//
// Invariants: the hub mutex guards every member and is never held while the batch sink sends,
// while a page text is written (except the rare rewrite of a frame that loses rejected channels)
// or while the fan-out hooks run: each is copied under the mutex and called after it is
// released. Within one publisher, every accepted seq is above the last; a jump is stamped with
// the "gap" it left. Batches enter the page queue under the mutex, in the order they leave
// pending, and the one sender takes them in that order: the page receives each publisher's
// messages in seq order. The page queue is bounded (kPageQueueMaxMessages, kPageQueueMaxBytes;
// the sender holds about one queue's worth besides while it sends), and the bound is for a page
// that stops reading: a publisher that finds the queue over it while the sender has merely not
// caught up waits for the sender, so a page that keeps up gets everything. Once one send to the
// page has lasted kPageStallGrace, the oldest frames and timing records that have a later message
// of the same run queued are dropped instead, down to half the bound, and that later message
// carries them in its "gap" ("backpressure-merge"), so every accepted message reaches the page or
// lies inside a gap declared to it, and a gap names only seqs that were dropped. Declarations are
// dropped only for a later declaration of the same kind and run. A declaration replayed to a new
// page stands outside the seq order: it is queued behind every message accepted before it, carries
// no gap and widens none, and is dropped (without a gap) only for a later declaration or together
// with the declaration it copies.
//
// Upward reach: the hub knows neither the plugin registry nor remote access. The fan-out hooks
// carry what remote access receives; HandleStdioPublish gets the registry's answers through
// RealtimePluginQueries. The composition root fills both.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/plugin_sessions.h"  // PublishResult
#include "bridge/tokens/capability_token_registry.h"

namespace realtime {

inline constexpr const char* kGenerationStale = "E_GENERATION";
inline constexpr size_t kBatchThreshold = 4;
// What the page queue holds at most before it drops what the page cannot take: a few seconds of
// several fast sources, so a page that stalls briefly loses nothing.
inline constexpr size_t kPageQueueMaxMessages = 8192;
inline constexpr size_t kPageQueueMaxBytes = 8 * 1024 * 1024;
// How long one send to the page may last before the page counts as not reading: a page that keeps
// up takes a batch far sooner, and a sender that only waited for a processor rarely waits this
// long.
inline constexpr std::chrono::milliseconds kPageStallGrace{100};

// Sends one JSON text to the page.
using UiTextSink = std::function<void(const std::string& text)>;

// Where the hub's accepted messages go besides the page. Both run outside the hub mutex, on the
// publishing (or ending) thread; an empty slot does nothing.
struct RealtimeFanoutHooks {
  // Every accepted message as queued for the page (the receiver keeps only verified ones).
  std::function<void(const nlohmann::json& message)> fanOutVerified;
  // The plugin's run ended.
  std::function<void(const std::string& pluginId)> fanOutSourceEnded;
};

class RealtimeHub {
 public:
  // The process-wide hub, built with its flusher on first use.
  static RealtimeHub& Instance();

  // A hub of its own (tests, benchmarks): sink and flush interval given; the sender starts now.
  explicit RealtimeHub(UiTextSink sink = {}, std::chrono::milliseconds flushInterval = std::chrono::milliseconds(50));
  ~RealtimeHub();
  RealtimeHub(const RealtimeHub&) = delete;
  RealtimeHub& operator=(const RealtimeHub&) = delete;

  // An empty sink drops batches (the page is gone); a send already under way finishes. The page
  // sender copies the sink as it takes each batch.
  void SetBatchSink(UiTextSink sink);
  void SetFanoutHooks(RealtimeFanoutHooks hooks);

  // A generation of 0 skips the generation check.
  PublishResult Publish(const CapabilityClaims& claims, bool verified, const nlohmann::json& body,
                        uint64_t generation);
  // A plugin's new run. An earlier run that published and did not end (a restart after a crash)
  // is ended to the fan-out first, as EndPublisher would.
  void BeginGeneration(const std::string& pluginId, uint64_t generation);
  void EndPublisher(const std::string& pluginId);
  // Every stored declaration to the page, four to a batch, behind every message accepted before
  // (those still pending are queued first).
  void ReplayDeclarations();
  // Queues the plugin's pending messages for the page now, ahead of the flush.
  void FlushPublisher(const std::string& pluginId);
  // Waits until every batch queued so far was handed to the sink or dropped; false when the
  // time-out passed first. For callers that need the page to have them (tests, benchmarks).
  bool WaitUntilSent(std::chrono::milliseconds timeout);
  // Ends the page sender once it has sent the batches already queued; a second call does
  // nothing. Publish still works afterwards: batches of four and FlushPublisher are then sent
  // on the caller's thread.
  void Stop();

 private:
  // What a message is to the page queue's merging.
  enum class Kind : uint8_t { Data, StreamDeclaration, TimingDeclaration };

  // A seq range the page does not get, with its reason; none while reason is null.
  struct Gap {
    const char* reason = nullptr;
    int64_t fromSeq = 0;
    int64_t toSeq = 0;
  };

  // A message on its way to the page: its compact text without the gap notice, which is written
  // in when the batch is, so the page queue can widen it without writing the message again.
  struct Queued {
    std::string text;   // the message without "gap"
    size_t gapAt = 0;   // where "gap" goes: before the first key that sorts after it
    size_t sourceAt = 0;  // where the "source" value's text starts
    size_t bytes = 0;   // what the page queue counts: the text and room for a gap
    uint64_t run = 0;   // the PublisherState::run it was accepted in
    int64_t seq = 0;
    Kind kind = Kind::Data;
    bool replayed = false;
    Gap gap;
  };
  using Batch = std::vector<Queued>;

  struct PublisherState {
    int64_t lastSeq = 0;
    uint64_t generation = 0;
    // Names this run of the publisher in the page queue: new at every start over (a new
    // generation, or after the publisher ended), so no gap reaches across two runs.
    uint64_t run = 0;
    std::optional<Queued> declaration;  // the last one as queued, without a gap
    std::set<std::string> rejectedChannelIds;
  };

  // What a caller does once it has released the hub mutex after queueing for the page.
  enum class AfterQueue { Nothing, WakeSender, SendHere };
  // Napping: the sender sent a round a moment ago and looks again after kSenderNap on its own; a
  // batch wakes it earlier only when the queue passed kSenderHurryMessages or kSenderHurryBytes.
  // Asleep: it found nothing after its nap, and the next batch wakes it.
  enum class SenderState { Sending, Napping, Asleep };

  // What one accepted message is made of (defined with the hub's code); its page text and the
  // fan-out's value are both made from it.
  struct MessageParts;
  static Queued Written(const MessageParts& parts);
  static nlohmann::json MessageValue(const MessageParts& parts, const Gap& gap);
  static std::string BatchText(const Batch& batch);
  static void AppendBatchTexts(const std::deque<Batch>& batches, std::vector<std::string>& texts);
  // sendingSince, when given, holds when the send under way began (its steady clock count), and
  // kNotSending between sends.
  static void SendTexts(const UiTextSink& sink, const std::vector<std::string>& texts,
                        std::atomic<int64_t>* sendingSince);
  void SendLoop();
  // Hub mutex held through lock, released while texts are written: the page queue taken and
  // written out as batch texts; batches counts the batches taken.
  std::vector<std::string> WriteRound(std::unique_lock<std::mutex>& lock, size_t& batches);
  // Hub mutex held. The publisher's state, made with a run of its own when it is new.
  PublisherState& StateOf(const std::string& pluginId);
  // Hub mutex held. Whether seq is the publisher's next in this generation, stamping the gap a
  // jump leaves; result says why not.
  static bool TakeSeq(PublisherState& state, uint64_t generation, int64_t seq, PublishResult& result, Gap& gap);
  // Hub mutex held. The batch joins the page queue (nothing when it is empty), which is then
  // brought back under its bound when a send to the page is under way or no sender runs.
  AfterQueue QueueForPage(Batch batch);
  bool OverBound() const;
  bool OverHurryMark() const;
  // Hub mutex held through lock; the page queue is over its bound. Waits for the sender to take
  // the queue, or drops what the page cannot take once a send has waited for the page too long.
  void WaitForTheSender(std::unique_lock<std::mutex>& lock, AfterQueue& after);
  // Hub mutex not held: wakes the sender, or sends what is queued here when no sender runs.
  void Finish(AfterQueue after);
  void DropWhatThePageCannotTake();
  // Hub mutex held: the whole page queue, which is empty afterwards.
  std::deque<Batch> TakePageQueue();
  // After Stop: sends what the page queue holds on the calling thread.
  void SendQueuedHere();
  // Moves the plugin's pending messages out, in order. Hub mutex held.
  Batch TakePendingOf(const std::string& pluginId);

  const std::chrono::milliseconds flushInterval_;
  std::mutex mutex_;
  std::condition_variable wake_;  // the sender waits on it
  std::condition_variable sent_;  // a batch was sent or dropped
  std::condition_variable taken_;  // the sender took the page queue or ended
  std::unordered_map<std::string, PublisherState> publishers_;
  uint64_t runs_ = 0;  // runs named so far
  Batch pending_;
  std::deque<Batch> pageQueue_;
  size_t queuedMessages_ = 0;
  size_t queuedBytes_ = 0;
  uint64_t batchesQueued_ = 0;  // ever, and those of them sent or dropped
  uint64_t batchesDone_ = 0;
  UiTextSink sink_;
  RealtimeFanoutHooks fanout_;
  std::thread sender_;
  bool stop_ = false;
  bool senderRunning_ = true;
  SenderState senderState_ = SenderState::Sending;
  static constexpr int64_t kNotSending = 0;
  // When the sender's send to the page under way began; written by the sender alone, outside
  // the hub mutex, and read by publishers that find the queue over its bound.
  std::atomic<int64_t> sendingSince_{kNotSending};
  std::mutex stopLock_;  // one Stop at a time joins the sender
};

// What the stdio publish path needs of the plugin registry; an empty hook answers as for a
// plugin that is not registered.
struct RealtimePluginQueries {
  std::function<bool(const std::string& pluginId)> isPluginProcessAlive;
  std::function<uint64_t(const std::string& pluginId)> getPluginGeneration;
  // False when the plugin is not registered or is stopped: the caller then reports the plugin
  // "stopped" with needs-online itself, through publishStoppedNeedsOnline.
  std::function<bool(const std::string& pluginId)> markPluginNeedsOnline;
  std::function<void(const std::string& pluginId)> publishStoppedNeedsOnline;
};

// A stdio plugin's "rt.publish" payload, checked against its armed token; the reply line.
std::string HandleStdioPublish(RealtimeHub& hub, CapabilityTokenRegistry& tokens, const RealtimePluginQueries& queries,
                               const std::string& pluginId, const std::string& packageSha256,
                               const nlohmann::json& payload, int64_t nowMs);

// The reply line of a stdio publish the hub answered: "publish-ok" with the seq (and the rejected
// channels of a declaration), or the error code ("E_GENERATION" for a stale run).
std::string PublishReplyText(const PublishResult& result);

// The two callables the plugin host's stdio bridge and supervisor call; the composition root
// installs them into the plugin host's slots at start-up.
class StdioHook {
 public:
  StdioHook(RealtimeHub& hub, CapabilityTokenRegistry& tokens, RealtimePluginQueries queries,
            WallClockMs clock = SystemWallClockMs);
  // The reply line of one stdio publish.
  std::string Publish(const std::string& pluginId, const std::string& packageSha256,
                      const nlohmann::json& payload) const;
  // A plugin's new run: the hub's new generation, then the armed grant may be presented again.
  void BeginGeneration(const std::string& pluginId, uint64_t generation) const;

 private:
  RealtimeHub* hub_;
  CapabilityTokenRegistry* tokens_;
  RealtimePluginQueries queries_;
  WallClockMs clock_;
};

}  // namespace realtime
