#include "realtime/realtime_hub.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "realtime/publisher_checks.h"

using nlohmann::json;

namespace realtime {
namespace {

constexpr const char* kSequenceSkip = "sequence-skip";
constexpr const char* kBackpressureMerge = "backpressure-merge";

// Room for a gap notice written into a queued message.
constexpr size_t kGapTextBytes = 96;

// How long the sender waits after a round before it looks again without being woken: under a
// steady stream it takes a round every nap, and no publisher pays for waking it. A quarter of the
// page queue's bound cuts the nap short, long before anything is dropped.
constexpr std::chrono::microseconds kSenderNap{1000};
constexpr size_t kSenderHurryMessages = kPageQueueMaxMessages / 4;
constexpr size_t kSenderHurryBytes = kPageQueueMaxBytes / 4;

// The ids a stream declaration rejected and did not also accept: what later frames lose.
void KeepRejectedChannelIds(const CheckedBody& declaration, std::set<std::string>& rejected) {
  rejected.clear();
  for (const json& record : declaration.rejectedChannels) rejected.insert(record.at("id").get<std::string>());
  for (const json& channel : declaration.declaration.at("channels")) rejected.erase(channel.at("id").get<std::string>());
}

// Whether the frame names a channel whose id the last stream declaration rejected.
bool NamesRejectedChannel(const json& frame, const std::set<std::string>& rejected) {
  if (rejected.empty()) return false;
  auto channels = frame.find("channels");
  if (channels == frame.end() || !channels->is_array()) return false;
  for (const json& channel : *channels) {
    auto id = channel.find("id");
    if (id != channel.end() && id->is_string() && rejected.count(id->get_ref<const std::string&>()) != 0) return true;
  }
  return false;
}

// Removes the frame's channels whose ids the last stream declaration rejected; the number of
// values that went with them.
int64_t DropRejectedChannels(json& frame, const std::set<std::string>& rejected) {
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

void AppendInteger(int64_t value, std::string& out) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// The "gap" member as the compact dump writes it (keys in order), and the comma that joins it to
// the member after it.
void AppendGapMember(const char* reason, int64_t fromSeq, int64_t toSeq, std::string& out) {
  out += R"("gap":{"fromSeq":)";
  AppendInteger(fromSeq, out);
  out += R"(,"missed":)";
  AppendInteger(toSeq - fromSeq + 1, out);
  out += R"(,"reason":")";
  out += reason;
  out += R"(","toSeq":)";
  AppendInteger(toSeq, out);
  out += "},";
}

json GapValue(const char* reason, int64_t fromSeq, int64_t toSeq) {
  return {{"reason", reason}, {"fromSeq", fromSeq}, {"toSeq", toSeq}, {"missed", toSeq - fromSeq + 1}};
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

struct RealtimeHub::MessageParts {
  const json* source = nullptr;  // a string: plugin id, "@", package hash
  bool verified = false;
  int64_t seq = 0;
  BodyKind body = BodyKind::Frame;
  const json* item = nullptr;  // the frame, timing object or normalised declaration
  const json* rejectedChannels = nullptr;  // a stream declaration's rejected channels, when any
  int64_t rejectedChannelValues = 0;  // values of rejected channels taken out of a frame
};

RealtimeHub::Queued RealtimeHub::Written(const MessageParts& parts) {
  // The members in the order the compact dump writes them (keys in ascending order). "gap" is
  // left out: it sorts after "declare" and "frame" and before "provenance", which every message
  // has, so it always goes in at the start of a member.
  Queued queued;
  queued.kind = parts.body == BodyKind::StreamDeclaration   ? Kind::StreamDeclaration
                : parts.body == BodyKind::TimingDeclaration ? Kind::TimingDeclaration
                                                            : Kind::Data;
  queued.seq = parts.seq;
  std::string& text = queued.text;
  text += '{';
  if (parts.body != BodyKind::Timing) {
    text += parts.body == BodyKind::Frame ? R"("frame":)" : R"("declare":)";
    AppendCompactJson(*parts.item, text);
    text += ',';
  }
  queued.gapAt = text.size();
  text += parts.verified ? R"("provenance":"verified")" : R"("provenance":"unverified")";
  if (parts.rejectedChannelValues > 0) {
    text += R"(,"rejectedChannelValues":)";
    AppendInteger(parts.rejectedChannelValues, text);
  }
  if (parts.rejectedChannels) {
    text += R"(,"rejectedChannels":)";
    AppendCompactJson(*parts.rejectedChannels, text);
  }
  text += R"(,"seq":)";
  AppendInteger(parts.seq, text);
  text += R"(,"source":)";
  queued.sourceAt = text.size();
  AppendCompactJson(*parts.source, text);
  if (parts.body == BodyKind::Timing) {
    text += R"(,"timing":)";
    AppendCompactJson(*parts.item, text);
  }
  text += '}';
  queued.bytes = text.size() + kGapTextBytes;
  return queued;
}

json RealtimeHub::MessageValue(const MessageParts& parts, const Gap& gap) {
  json message = json::object();
  message["source"] = *parts.source;
  message["provenance"] = parts.verified ? "verified" : "unverified";
  message["seq"] = parts.seq;
  const char* key = parts.body == BodyKind::Frame ? "frame" : parts.body == BodyKind::Timing ? "timing" : "declare";
  message[key] = *parts.item;
  if (parts.rejectedChannels) message["rejectedChannels"] = *parts.rejectedChannels;
  if (parts.rejectedChannelValues > 0) message["rejectedChannelValues"] = parts.rejectedChannelValues;
  if (gap.reason) message["gap"] = GapValue(gap.reason, gap.fromSeq, gap.toSeq);
  return message;
}

std::string RealtimeHub::BatchText(const Batch& batch) {
  size_t size = 32;
  for (const Queued& queued : batch) size += queued.text.size() + 1 + (queued.gap.reason ? kGapTextBytes : 0);
  std::string text;
  text.reserve(size);
  text += R"({"frames":[)";
  for (const Queued& queued : batch) {
    if (&queued != &batch.front()) text += ',';
    if (!queued.gap.reason) {
      text += queued.text;
      continue;
    }
    text.append(queued.text, 0, queued.gapAt);
    AppendGapMember(queued.gap.reason, queued.gap.fromSeq, queued.gap.toSeq, text);
    text.append(queued.text, queued.gapAt);
  }
  text += R"(],"type":"rt.batch"})";
  return text;
}

void RealtimeHub::AppendBatchTexts(const std::deque<Batch>& batches, std::vector<std::string>& texts) {
  for (const Batch& batch : batches) {
    if (!batch.empty()) texts.push_back(BatchText(batch));
  }
}

void RealtimeHub::SendTexts(const UiTextSink& sink, const std::vector<std::string>& texts,
                            std::atomic<int64_t>* sendingSince) {
  if (!sink) return;
  for (const std::string& text : texts) {
    if (sendingSince) sendingSince->store(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
      sink(text);
    } catch (const std::exception& e) {
      LogPrintf("[realtime] batch send failed: %s\n", e.what());
    }
    if (sendingSince) sendingSince->store(kNotSending);
  }
}

RealtimeHub::PublisherState& RealtimeHub::StateOf(const std::string& pluginId) {
  PublisherState& state = publishers_[pluginId];
  if (state.run == 0) state.run = ++runs_;
  return state;
}

bool RealtimeHub::TakeSeq(PublisherState& state, uint64_t generation, int64_t seq, PublishResult& result,
                          Gap& gap) {
  if (generation != 0 && generation != state.generation) {
    result.stale = true;
    result.rejectedChannels = json::array();
    return false;
  }
  if (state.lastSeq != 0) {
    if (seq <= state.lastSeq) {
      result.code = kTokenReplay;
      result.rejectedChannels = json::array();
      return false;
    }
    if (seq > state.lastSeq + 1) gap = {kSequenceSkip, state.lastSeq + 1, seq - 1};
  }
  state.lastSeq = seq;
  return true;
}

PublishResult RealtimeHub::Publish(const CapabilityClaims& claims, bool verified, const json& body,
                                   uint64_t generation) {
  PublishResult result;
  CheckedBody checked;
  result.code = CheckPublishBody(claims, body, checked);
  if (!result.code.empty()) return result;

  const json source = claims.pluginId + "@" + claims.pkg;
  MessageParts parts;
  parts.source = &source;
  parts.verified = verified;
  parts.seq = checked.seq;
  parts.body = checked.kind;
  parts.item = &checked.Item();
  if (checked.kind == BodyKind::StreamDeclaration) {
    result.rejectedChannels = checked.rejectedChannels;
    if (!checked.rejectedChannels.empty()) parts.rejectedChannels = &checked.rejectedChannels;
  }
  // The page text is written here, beside the other publishers; a gap goes in when it is sent.
  Queued queued = Written(parts);

  json filteredFrame;  // the frame without the channels its declaration rejected, when it named any
  RealtimeFanoutHooks fanout;
  AfterQueue after = AfterQueue::Nothing;
  Gap gap;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    PublisherState& state = StateOf(claims.pluginId);
    if (!TakeSeq(state, generation, checked.seq, result, gap)) return result;
    if (checked.kind == BodyKind::Frame && NamesRejectedChannel(*parts.item, state.rejectedChannelIds)) {
      // Written again under the lock: only a publisher that sends channels its declaration
      // rejected takes this path.
      filteredFrame = *parts.item;
      parts.rejectedChannelValues = DropRejectedChannels(filteredFrame, state.rejectedChannelIds);
      parts.item = &filteredFrame;
      queued = Written(parts);
    }
    if (checked.kind == BodyKind::StreamDeclaration) KeepRejectedChannelIds(checked, state.rejectedChannelIds);
    queued.gap = gap;
    queued.run = state.run;
    if (queued.kind != Kind::Data) {
      state.declaration = queued;
      state.declaration->gap = Gap{};
    }
    fanout = fanout_;
    if (pending_.empty()) pending_.reserve(kBatchThreshold);
    pending_.push_back(std::move(queued));
    if (pending_.size() >= kBatchThreshold) {
      after = QueueForPage(std::exchange(pending_, Batch()));
      if (OverBound()) WaitForTheSender(lock, after);
    }
    result.seq = checked.seq;
  }
  if (fanout.fanOutVerified) fanout.fanOutVerified(MessageValue(parts, gap));
  Finish(after);
  return result;
}

RealtimeHub::AfterQueue RealtimeHub::QueueForPage(Batch batch) {
  if (batch.empty()) return AfterQueue::Nothing;
  for (const Queued& queued : batch) queuedBytes_ += queued.bytes;
  queuedMessages_ += batch.size();
  pageQueue_.push_back(std::move(batch));
  ++batchesQueued_;
  if (OverBound() && !senderRunning_) DropWhatThePageCannotTake();
  if (!senderRunning_) return AfterQueue::SendHere;
  if (senderState_ == SenderState::Asleep || (senderState_ == SenderState::Napping && OverHurryMark())) {
    // One wake per wait: the publishers that queue before the sender runs again leave it be.
    senderState_ = SenderState::Sending;
    return AfterQueue::WakeSender;
  }
  return AfterQueue::Nothing;
}

bool RealtimeHub::OverHurryMark() const {
  return queuedMessages_ >= kSenderHurryMessages || queuedBytes_ >= kSenderHurryBytes;
}

bool RealtimeHub::OverBound() const {
  return queuedMessages_ > kPageQueueMaxMessages || queuedBytes_ > kPageQueueMaxBytes;
}

void RealtimeHub::WaitForTheSender(std::unique_lock<std::mutex>& lock, AfterQueue& after) {
  // The bound is for a page that stops reading. While the sender is between its sends, or in a
  // send that has not lasted kPageStallGrace yet, the queue is over it only because the sender
  // has not caught up (it writes texts or waits for a processor): the publisher waits for it,
  // which costs the hub's own time and loses nothing. A send that lasts longer is the page not
  // reading: then what the page cannot take is dropped, and no publisher waits for it.
  using Clock = std::chrono::steady_clock;
  if (after == AfterQueue::WakeSender) {
    wake_.notify_one();
    after = AfterQueue::Nothing;
  }
  while (OverBound() && senderRunning_) {
    const int64_t since = sendingSince_.load();
    const Clock::time_point now = Clock::now();
    const Clock::time_point sendBegan = since == kNotSending ? now : Clock::time_point(Clock::duration(since));
    if (now - sendBegan >= kPageStallGrace) {
      DropWhatThePageCannotTake();
      return;
    }
    taken_.wait_until(lock, sendBegan + kPageStallGrace);
  }
}

void RealtimeHub::Finish(AfterQueue after) {
  if (after == AfterQueue::WakeSender) wake_.notify_one();
  if (after == AfterQueue::SendHere) SendQueuedHere();
}

void RealtimeHub::DropWhatThePageCannotTake() {
  // Every queued message in order; for each that stands in the seq order, the position of the
  // next such message of its run (the one that declares it when it is dropped); and whether it
  // may go: a frame or timing record always, a declaration when a later one of the same kind and
  // run follows in the seq order, a replayed declaration when any later one of its kind follows.
  // A declaration's replayed copies queued behind it go with it: the page must not get the seq
  // that the gap standing for the declaration names. (The later declaration that lets the
  // declaration go was accepted after the copy was made, so it is queued behind the copy too.)
  std::vector<Queued*> order;
  order.reserve(queuedMessages_);
  for (Batch& batch : pageQueue_) {
    for (Queued& queued : batch) order.push_back(&queued);
  }
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  struct Later {
    size_t next = kNone;
    bool declared[3] = {false, false, false};
    bool replayed[3] = {false, false, false};
    std::unordered_map<int64_t, std::vector<size_t>> copiesBySeq;  // replayed copies, by their seq
  };
  std::vector<size_t> next(order.size(), kNone);
  std::vector<bool> droppable(order.size(), false);
  std::unordered_map<size_t, std::vector<size_t>> copiesOf;  // a declaration's position: its copies'
  std::unordered_map<uint64_t, Later> later;
  for (size_t i = order.size(); i-- > 0;) {
    const Queued& queued = *order[i];
    Later& after = later[queued.run];
    const auto kind = static_cast<size_t>(queued.kind);
    if (queued.replayed) {
      droppable[i] = after.declared[kind] || after.replayed[kind];
      after.replayed[kind] = true;
      after.copiesBySeq[queued.seq].push_back(i);
      continue;
    }
    if (auto copies = after.copiesBySeq.find(queued.seq); copies != after.copiesBySeq.end()) {
      copiesOf[i] = std::move(copies->second);
      after.copiesBySeq.erase(copies);
    }
    next[i] = after.next;
    droppable[i] = after.next != kNone && (queued.kind == Kind::Data || after.declared[kind]);
    after.next = i;
    after.declared[kind] = true;
  }

  const size_t messagesLow = kPageQueueMaxMessages / 2, bytesLow = kPageQueueMaxBytes / 2;
  std::vector<bool> dropped(order.size(), false);
  auto drop = [&](size_t i) {
    dropped[i] = true;
    --queuedMessages_;
    queuedBytes_ -= order[i]->bytes;
  };
  for (size_t i = 0; i < order.size(); ++i) {
    if (queuedMessages_ <= messagesLow && queuedBytes_ <= bytesLow) break;
    if (!droppable[i] || dropped[i]) continue;
    const Queued& queued = *order[i];
    // A replayed declaration is a copy of one the seq order already went past: nothing is missed.
    if (!queued.replayed) {
      Queued& carrier = *order[next[i]];
      const int64_t fromSeq = queued.gap.reason ? queued.gap.fromSeq : queued.seq;
      carrier.gap = {kBackpressureMerge, fromSeq, carrier.seq - 1};
    }
    drop(i);
    if (auto copies = copiesOf.find(i); copies != copiesOf.end()) {
      for (size_t copy : copies->second) {
        if (!dropped[copy]) drop(copy);
      }
    }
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

std::deque<RealtimeHub::Batch> RealtimeHub::TakePageQueue() {
  std::deque<Batch> taken;
  taken.swap(pageQueue_);
  queuedMessages_ = 0;
  queuedBytes_ = 0;
  return taken;
}

void RealtimeHub::SendQueuedHere() {
  std::deque<Batch> batches;
  UiTextSink sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batches = TakePageQueue();
    sink = sink_;
  }
  std::vector<std::string> texts;
  AppendBatchTexts(batches, texts);
  SendTexts(sink, texts, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  batchesDone_ += batches.size();
  sent_.notify_all();
}

RealtimeHub::Batch RealtimeHub::TakePendingOf(const std::string& pluginId) {
  // How the source of each of the plugin's messages begins in its text: the opening quote, then
  // the plugin id and "@" as the dump escapes them.
  std::string begins;
  AppendCompactJson(json(pluginId + "@"), begins);
  begins.pop_back();
  Batch taken;
  Batch rest;
  for (Queued& queued : pending_) {
    const bool ours = queued.text.compare(queued.sourceAt, begins.size(), begins) == 0;
    (ours ? taken : rest).push_back(std::move(queued));
  }
  pending_ = std::move(rest);
  return taken;
}

void RealtimeHub::FlushPublisher(const std::string& pluginId) {
  AfterQueue after = AfterQueue::Nothing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    after = QueueForPage(TakePendingOf(pluginId));
  }
  Finish(after);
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
  state.run = ++runs_;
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
  AfterQueue after = AfterQueue::Nothing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Batch> slices;
    for (const auto& [id, state] : publishers_) {
      if (!state.declaration) continue;
      if (slices.empty() || slices.back().size() == kBatchThreshold) slices.emplace_back();
      slices.back().push_back(*state.declaration);
      slices.back().back().replayed = true;
    }
    // The copies go behind everything accepted before them, so a copy never reaches the page ahead
    // of its original, which the queue may still drop and declare as missed, and an original the
    // queue drops finds its copies behind it to take along.
    if (!slices.empty()) after = QueueForPage(std::exchange(pending_, Batch()));
    for (Batch& slice : slices) after = std::max(after, QueueForPage(std::move(slice)));
  }
  Finish(after);
}

void RealtimeHub::SendLoop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  auto nextFlush = Clock::now() + flushInterval_;
  bool sentLastRound = false;
  for (;;) {
    if (!stop_ && Clock::now() >= nextFlush) {
      QueueForPage(std::exchange(pending_, Batch()));
      nextFlush = Clock::now() + flushInterval_;
    }
    if (pageQueue_.empty()) {
      // Messages still pending when the stop is seen are not sent.
      if (stop_) break;
      const bool nap = sentLastRound;
      sentLastRound = false;
      senderState_ = nap ? SenderState::Napping : SenderState::Asleep;
      const auto until = nap ? std::min(nextFlush, Clock::now() + kSenderNap) : nextFlush;
      wake_.wait_until(lock, until, [&] {
        return stop_ || (!pageQueue_.empty() && senderState_ == SenderState::Sending);
      });
      senderState_ = SenderState::Sending;
      continue;
    }
    // A round: everything queued is taken at once (one lock and at most one wake for all of it),
    // written out, and then sent.
    size_t batches = 0;
    std::vector<std::string> texts = WriteRound(lock, batches);
    const UiTextSink sink = sink_;
    lock.unlock();
    SendTexts(sink, texts, &sendingSince_);
    texts.clear();
    lock.lock();
    batchesDone_ += batches;
    sentLastRound = true;
    sent_.notify_all();
  }
  senderRunning_ = false;
  taken_.notify_all();
}

std::vector<std::string> RealtimeHub::WriteRound(std::unique_lock<std::mutex>& lock, size_t& batches) {
  std::vector<std::string> texts;
  size_t textBytes = 0;
  do {
    std::deque<Batch> taken = TakePageQueue();
    taken_.notify_all();
    lock.unlock();
    batches += taken.size();
    const size_t before = texts.size();
    AppendBatchTexts(taken, texts);
    for (size_t i = before; i < texts.size(); ++i) textBytes += texts[i].size();
    taken.clear();  // freed outside the lock
    lock.lock();
    // What filled the queue past its bound meanwhile joins the round, so that the publishers
    // waiting for it go on before the sends begin.
  } while (OverBound() && textBytes < kPageQueueMaxBytes);
  return texts;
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
