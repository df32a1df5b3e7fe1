#include "realtime/realtime_hub.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "realtime/publisher_checks.h"

using nlohmann::json;

namespace realtime {
namespace {

bool IsFromPublisher(const json& message, const std::string& prefix) {
  auto it = message.find("source");
  if (it == message.end() || !it->is_string()) return false;
  const std::string& source = it->get_ref<const std::string&>();
  return source.compare(0, prefix.size(), prefix) == 0;
}

// Removes the frame's channels whose ids the last stream declaration rejected; the number of
// values that went with them.
int64_t DropRejectedChannels(json& frame, const std::set<std::string>& rejected) {
  if (rejected.empty()) return 0;
  json& channels = frame["channels"];
  int64_t removed = 0;
  json kept = json::array();
  for (json& channel : channels) {
    const std::string& id = channel["id"].get_ref<const std::string&>();
    if (rejected.count(id) == 0) {
      kept.push_back(std::move(channel));
      continue;
    }
    auto values = channel.find("values");
    removed += (values != channel.end() && values->is_array()) ? static_cast<int64_t>(values->size()) : 1;
  }
  channels = std::move(kept);
  return removed;
}

// About the length of the value's compact text, without writing it: what a queued message will
// cost the page. Escapes are not counted.
size_t ApproximateTextBytes(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      size_t bytes = 2;
      for (auto it = value.begin(); it != value.end(); ++it) bytes += it.key().size() + 4 + ApproximateTextBytes(*it);
      return bytes;
    }
    case json::value_t::array: {
      size_t bytes = 2;
      for (const json& element : value) bytes += 1 + ApproximateTextBytes(element);
      return bytes;
    }
    case json::value_t::string:
      return value.get_ref<const json::string_t&>().size() + 2;
    default:
      return 8;
  }
}

// Room for a gap notice stamped on a queued message.
constexpr size_t kGapTextBytes = 96;

int64_t SeqOf(const json& message) {
  auto it = message.find("seq");
  return it != message.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The first seq a queued message stands for: its gap's start when it carries one.
int64_t FirstSeqOf(const json& message) {
  auto gap = message.find("gap");
  if (gap != message.end() && gap->is_object()) {
    auto from = gap->find("fromSeq");
    if (from != gap->end() && from->is_number_integer()) return from->get<int64_t>();
  }
  return SeqOf(message);
}

// The message now also stands for fromSeq..toSeq, which the page will not get: its gap widens to
// cover them, and the reason becomes the page queue's.
void DeclareDropped(json& message, int64_t fromSeq, int64_t toSeq) {
  auto gap = message.find("gap");
  if (gap != message.end() && gap->is_object()) {
    auto oldFrom = gap->find("fromSeq"), oldTo = gap->find("toSeq");
    if (oldFrom != gap->end() && oldFrom->is_number_integer()) fromSeq = std::min(fromSeq, oldFrom->get<int64_t>());
    if (oldTo != gap->end() && oldTo->is_number_integer()) toSeq = std::max(toSeq, oldTo->get<int64_t>());
  }
  message["gap"] = {{"reason", "backpressure-merge"},
                    {"fromSeq", fromSeq},
                    {"toSeq", toSeq},
                    {"missed", toSeq - fromSeq + 1}};
}

// What a message is for the page queue's merging: 0 data (a frame or a timing record), 1 a stream
// declaration, 2 a timing declaration.
int KindOf(const json& message) {
  auto declare = message.find("declare");
  if (declare == message.end()) return 0;
  auto kind = declare->find("kind");
  return kind != declare->end() && kind->is_string() && *kind == "timing" ? 2 : 1;
}

const std::string& SourceOf(const json& message) {
  static const std::string kNone;
  auto it = message.find("source");
  return it != message.end() && it->is_string() ? it->get_ref<const std::string&>() : kNone;
}

}  // namespace

RealtimeHub& RealtimeHub::Instance() {
  static RealtimeHub hub;
  return hub;
}

RealtimeHub::RealtimeHub(UiTextSink sink, std::chrono::milliseconds flushInterval)
    : flushInterval_(flushInterval), sink_(std::move(sink)) {
  sender_ = std::thread([this] { SendLoop(); });
}

RealtimeHub::~RealtimeHub() { Stop(); }

void RealtimeHub::SetBatchSink(UiTextSink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
}

void RealtimeHub::SetFanoutHooks(RealtimeFanoutHooks hooks) {
  std::lock_guard<std::mutex> lock(mutex_);
  fanout_ = std::move(hooks);
}

void RealtimeHub::SendBatch(const UiTextSink& sink, Batch& messages) {
  if (!sink || messages.empty()) return;
  json batch = json::object();
  batch["type"] = "rt.batch";
  batch["frames"] = json::array();
  json::array_t& frames = batch["frames"].get_ref<json::array_t&>();
  frames.reserve(messages.size());
  for (Queued& queued : messages) frames.push_back(std::move(queued.message));
  sink(DumpCompact(batch));
}

PublishResult RealtimeHub::Publish(const CapabilityClaims& claims, bool verified, const json& body,
                                   uint64_t generation) {
  PublishResult result;
  CheckedBody checked;
  result.code = CheckPublishBody(claims, body, checked);
  if (!result.code.empty()) return result;

  json message = json::object();
  message["source"] = claims.pluginId + "@" + claims.pkg;
  message["provenance"] = verified ? "verified" : "unverified";
  message["seq"] = checked.seq;
  const bool isDeclaration =
      checked.kind == BodyKind::StreamDeclaration || checked.kind == BodyKind::TimingDeclaration;
  if (checked.kind == BodyKind::StreamDeclaration) {
    result.rejectedChannels = checked.rejectedChannels;
    if (!checked.rejectedChannels.empty()) message["rejectedChannels"] = checked.rejectedChannels;
  }
  const char* key = checked.kind == BodyKind::Frame ? "frame" : checked.kind == BodyKind::Timing ? "timing" : "declare";
  message[key] = std::move(checked.item);
  // Counted before the lock; a gap stamped later fits in what is added.
  const size_t bytes = ApproximateTextBytes(message) + kGapTextBytes;

  RealtimeFanoutHooks fanout;
  bool sendHere = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    PublisherState& state = publishers_[claims.pluginId];
    if (generation != 0 && generation != state.generation) {
      result.stale = true;
      result.rejectedChannels = json::array();
      return result;
    }
    if (state.lastSeq != 0) {
      if (checked.seq <= state.lastSeq) {
        result.code = kTokenReplay;
        result.rejectedChannels = json::array();
        return result;
      }
      if (checked.seq > state.lastSeq + 1) {
        message["gap"] = {{"reason", "sequence-skip"},
                          {"fromSeq", state.lastSeq + 1},
                          {"toSeq", checked.seq - 1},
                          {"missed", checked.seq - state.lastSeq - 1}};
      }
    }
    state.lastSeq = checked.seq;

    if (checked.kind == BodyKind::Frame) {
      const int64_t removed = DropRejectedChannels(message["frame"], state.rejectedChannelIds);
      if (removed > 0) message["rejectedChannelValues"] = removed;
    }
    if (checked.kind == BodyKind::StreamDeclaration) {
      state.rejectedChannelIds.clear();
      for (const json& record : checked.rejectedChannels) {
        state.rejectedChannelIds.insert(record["id"].get<std::string>());
      }
      for (const json& channel : message["declare"]["channels"]) {
        state.rejectedChannelIds.erase(channel["id"].get<std::string>());
      }
    }
    if (isDeclaration) {
      state.declaration = message;
      state.declaration.erase("gap");
    }
    fanout = fanout_;
    if (fanout.fanOutVerified) {
      // The fan-out gets its own copy; the queued one goes to the page.
      pending_.push_back({message, bytes});
    } else {
      pending_.push_back({std::move(message), bytes});
    }
    if (pending_.size() >= kBatchThreshold) sendHere = QueueForPage(std::exchange(pending_, Batch()));
    result.seq = checked.seq;
  }
  if (fanout.fanOutVerified) fanout.fanOutVerified(message);
  if (sendHere) SendQueuedHere();
  return result;
}

bool RealtimeHub::QueueForPage(Batch batch) {
  if (batch.empty()) return false;
  for (const Queued& queued : batch) queuedBytes_ += queued.bytes;
  queuedMessages_ += batch.size();
  pageQueue_.push_back(std::move(batch));
  ++batchesQueued_;
  if (queuedMessages_ > kPageQueueMaxMessages || queuedBytes_ > kPageQueueMaxBytes) DropWhatThePageCannotTake();
  wake_.notify_all();
  return !senderRunning_;
}

void RealtimeHub::DropWhatThePageCannotTake() {
  // Every queued message in order, and for each the position of the next message of its source
  // when that one continues the same run (a higher seq); and whether a later declaration of the
  // same kind and source follows in that run.
  std::vector<Queued*> order;
  order.reserve(queuedMessages_);
  for (Batch& batch : pageQueue_) {
    for (Queued& queued : batch) order.push_back(&queued);
  }
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  struct Later {
    size_t next = kNone;
    bool declaration[3] = {false, false, false};
  };
  std::vector<size_t> next(order.size(), kNone);
  std::vector<bool> droppable(order.size(), false);
  std::unordered_map<std::string, Later> later;
  for (size_t i = order.size(); i-- > 0;) {
    const json& message = order[i]->message;
    Later& after = later[SourceOf(message)];
    const bool sameRun = after.next != kNone && SeqOf(order[after.next]->message) > SeqOf(message);
    if (!sameRun) after = Later{};
    const int kind = KindOf(message);
    next[i] = after.next;
    droppable[i] = kind == 0 || after.declaration[kind];
    after.next = i;
    after.declaration[kind] = true;
  }

  const size_t messagesLow = kPageQueueMaxMessages / 2, bytesLow = kPageQueueMaxBytes / 2;
  std::vector<bool> dropped(order.size(), false);
  for (size_t i = 0; i < order.size(); ++i) {
    if (queuedMessages_ <= messagesLow && queuedBytes_ <= bytesLow) break;
    if (next[i] == kNone || !droppable[i]) continue;
    const json& message = order[i]->message;
    json& carrier = order[next[i]]->message;
    DeclareDropped(carrier, FirstSeqOf(message), SeqOf(carrier) - 1);
    dropped[i] = true;
    --queuedMessages_;
    queuedBytes_ -= order[i]->bytes;
  }

  // What is left, in order, in batches of at least kBatchThreshold where it can be.
  std::deque<Batch> kept;
  size_t at = 0;
  for (Batch& batch : pageQueue_) {
    for (Queued& queued : batch) {
      if (dropped[at++]) continue;
      if (kept.empty() || kept.back().size() >= kBatchThreshold) kept.emplace_back();
      kept.back().push_back(std::move(queued));
    }
  }
  // The batches merged away count as dropped for WaitUntilSent.
  batchesDone_ += pageQueue_.size() - kept.size();
  pageQueue_ = std::move(kept);
  sent_.notify_all();
}

void RealtimeHub::SendQueuedHere() {
  std::deque<Batch> batches;
  UiTextSink sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batches.swap(pageQueue_);
    queuedMessages_ = 0;
    queuedBytes_ = 0;
    sink = sink_;
  }
  for (Batch& batch : batches) SendBatch(sink, batch);
  std::lock_guard<std::mutex> lock(mutex_);
  batchesDone_ += batches.size();
  sent_.notify_all();
}

RealtimeHub::Batch RealtimeHub::TakePendingOf(const std::string& pluginId) {
  const std::string prefix = pluginId + "@";
  Batch taken;
  Batch rest;
  for (Queued& queued : pending_) {
    (IsFromPublisher(queued.message, prefix) ? taken : rest).push_back(std::move(queued));
  }
  pending_ = std::move(rest);
  return taken;
}

void RealtimeHub::FlushPublisher(const std::string& pluginId) {
  bool sendHere = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sendHere = QueueForPage(TakePendingOf(pluginId));
  }
  if (sendHere) SendQueuedHere();
}

void RealtimeHub::BeginGeneration(const std::string& pluginId, uint64_t generation) {
  // A run that published and never ended (a crash the supervisor restarts) ends here, before the
  // new run's first message: its seq starts again, and viewers must not take it for the old run's.
  RealtimeFanoutHooks fanout;
  bool oldRunPublished = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = publishers_.find(pluginId);
    oldRunPublished = it != publishers_.end() && it->second.lastSeq != 0;
    fanout = fanout_;
  }
  if (oldRunPublished && fanout.fanOutSourceEnded) fanout.fanOutSourceEnded(pluginId);
  FlushPublisher(pluginId);
  std::lock_guard<std::mutex> lock(mutex_);
  PublisherState& state = publishers_[pluginId];
  state = PublisherState{};
  state.generation = generation;
  // What arrived after the flush belongs to the old run.
  TakePendingOf(pluginId);
}

void RealtimeHub::EndPublisher(const std::string& pluginId) {
  RealtimeFanoutHooks fanout;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fanout = fanout_;
  }
  if (fanout.fanOutSourceEnded) fanout.fanOutSourceEnded(pluginId);
  FlushPublisher(pluginId);
  std::lock_guard<std::mutex> lock(mutex_);
  publishers_.erase(pluginId);
}

void RealtimeHub::ReplayDeclarations() {
  bool sendHere = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Batch slice;
    for (const auto& [id, state] : publishers_) {
      if (state.declaration.is_null()) continue;
      slice.push_back({state.declaration, ApproximateTextBytes(state.declaration) + kGapTextBytes});
      if (slice.size() == kBatchThreshold) sendHere = QueueForPage(std::exchange(slice, Batch()));
    }
    sendHere = QueueForPage(std::move(slice)) || sendHere;
  }
  if (sendHere) SendQueuedHere();
}

void RealtimeHub::SendLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto nextFlush = std::chrono::steady_clock::now() + flushInterval_;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!stop_ && now >= nextFlush) {
      QueueForPage(std::exchange(pending_, Batch()));
      nextFlush = now + flushInterval_;
    }
    if (pageQueue_.empty()) {
      // Messages still pending when the stop is seen are not sent.
      if (stop_) break;
      wake_.wait_until(lock, nextFlush, [this] { return stop_ || !pageQueue_.empty(); });
      continue;
    }
    Batch batch = std::move(pageQueue_.front());
    pageQueue_.pop_front();
    queuedMessages_ -= batch.size();
    for (const Queued& queued : batch) queuedBytes_ -= queued.bytes;
    UiTextSink sink = sink_;
    lock.unlock();
    try {
      SendBatch(sink, batch);
    } catch (const std::exception& e) {
      LogPrintf("[realtime] batch send failed: %s\n", e.what());
    }
    lock.lock();
    ++batchesDone_;
    sent_.notify_all();
  }
  senderRunning_ = false;
}

bool RealtimeHub::WaitUntilSent(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t target = batchesQueued_;
  return sent_.wait_for(lock, timeout, [&] { return batchesDone_ >= target; });
}

void RealtimeHub::Stop() {
  std::lock_guard<std::mutex> stopping(stopLock_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (sender_.joinable()) sender_.join();
}

std::string HandleStdioPublish(RealtimeHub& hub, CapabilityTokenRegistry& tokens, const RealtimePluginQueries& queries,
                               const std::string& pluginId, const std::string& packageSha256, const json& payload,
                               int64_t nowMs) {
  TokenExpectations expect;
  expect.role = "source";
  expect.pluginId = pluginId;
  expect.pkg = packageSha256;
  expect.nowSeconds = tokens.ServerNowSeconds(nowMs);
  const PluginLaunchCredentials credentials = tokens.GetPluginLaunchCredentials(pluginId);
  CapabilityClaims claims;
  std::string code = tokens.CheckArmedGrant(credentials.token, expect, &claims);
  if (code == kTokenExpired) {
    const bool marked = queries.markPluginNeedsOnline && queries.markPluginNeedsOnline(pluginId);
    if (!marked && queries.publishStoppedNeedsOnline) queries.publishStoppedNeedsOnline(pluginId);
    code.clear();
  }
  if (!code.empty()) return DumpCompact({{"type", "error"}, {"code", code}});

  const bool verified = queries.isPluginProcessAlive && queries.isPluginProcessAlive(pluginId);
  const uint64_t generation = queries.getPluginGeneration ? queries.getPluginGeneration(pluginId) : 0;
  return PublishReplyText(hub.Publish(claims, verified, payload, generation));
}

std::string PublishReplyText(const PublishResult& result) {
  const bool ok = !result.stale && result.code.empty();
  if (ok && (!result.rejectedChannels.is_array() || result.rejectedChannels.empty())) {
    // The reply of nearly every line, written as the dump below would write it (keys in order).
    return R"({"payload":{"seq":)" + std::to_string(result.seq) + R"(},"type":"publish-ok"})";
  }
  // Filled member by member: a braced initialiser would copy every value once more per line.
  json reply = json::object();
  if (!ok) {
    reply["type"] = "error";
    reply["code"] = result.stale ? kGenerationStale : result.code;
    return DumpCompact(reply);
  }
  reply["type"] = "publish-ok";
  json& out = reply["payload"];
  out["seq"] = result.seq;
  out["rejectedChannels"] = result.rejectedChannels;
  return DumpCompact(reply);
}

StdioHook::StdioHook(RealtimeHub& hub, CapabilityTokenRegistry& tokens, RealtimePluginQueries queries,
                     WallClockMs clock)
    : hub_(&hub), tokens_(&tokens), queries_(std::move(queries)), clock_(std::move(clock)) {}

std::string StdioHook::Publish(const std::string& pluginId, const std::string& packageSha256,
                               const json& payload) const {
  return HandleStdioPublish(*hub_, *tokens_, queries_, pluginId, packageSha256, payload, clock_());
}

void StdioHook::BeginGeneration(const std::string& pluginId, uint64_t generation) const {
  hub_->BeginGeneration(pluginId, generation);
  tokens_->ReopenArmedGrant(pluginId);
}

}  // namespace realtime
