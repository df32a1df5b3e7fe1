#include "realtime/realtime_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/token_test_support.h"

using nlohmann::json;
using namespace std::chrono_literals;
using realtime::RealtimeHub;

namespace {

const std::string kPkgA(64, 'a');

// Collects what the hub sends to the page; waits are bounded.
struct PageSink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;

  realtime::UiTextSink Sink() {
    return [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      texts.push_back(text);
      changed.notify_all();
    };
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return texts.size() >= count; });
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(texts);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return texts.size();
  }
  // Every message of every batch so far, in order.
  std::vector<json> Messages() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<json> all;
    for (const std::string& text : texts) {
      const json batch = json::parse(text);
      for (const json& m : batch.at("frames")) all.push_back(m);
    }
    return all;
  }
};

CapabilityClaims Claims(const std::string& pluginId = "p1") {
  CapabilityClaims c;
  c.pluginId = pluginId;
  c.pkg = kPkgA;
  c.scopes = {"rt.publish:" + pluginId};
  return c;
}

json Frame(int64_t seq, json channels = json::array({{{"id", "speed"}, {"values", {1}}}})) {
  return {{"seq", seq}, {"frame", {{"channels", std::move(channels)}}}};
}

json Declare(int64_t seq, json channels) {
  return {{"seq", seq},
          {"declare", {{"streamId", "s"}, {"epoch", 0}, {"clock", "sim"}, {"channels", std::move(channels)}}}};
}

json Chan(const std::string& id, const char* interpolation = "linear") {
  return {{"id", id}, {"interpolation", interpolation}};
}

// A hub whose flusher never fires during a test unless it asks for one.
class HubTest : public ::testing::Test {
 protected:
  PageSink page;
  RealtimeHub hub{page.Sink(), std::chrono::hours(1)};

  PublishResult Pub(const json& body, uint64_t generation = 0, const std::string& pluginId = "p1",
                    bool verified = true) {
    return hub.Publish(Claims(pluginId), verified, body, generation);
  }
  // What the page has once every queued batch was sent.
  std::vector<json> Sent() {
    EXPECT_TRUE(hub.WaitUntilSent(5s));
    return page.Messages();
  }
  std::vector<json> Flushed(const std::string& pluginId = "p1") {
    hub.FlushPublisher(pluginId);
    return Sent();
  }
};

}  // namespace

TEST_F(HubTest, BatchTextIsExactAndFourthPublishSendsIt) {
  for (int seq = 1; seq <= 3; ++seq) EXPECT_EQ(Pub(Frame(seq)).seq, seq);
  EXPECT_EQ(page.Count(), 0u);
  Pub(Frame(4));
  ASSERT_TRUE(page.WaitFor(1));
  const std::string a = "\"source\":\"p1@" + kPkgA + "\"";
  auto frame = [&](int seq) {
    return R"({"frame":{"channels":[{"id":"speed","values":[1]}]},"provenance":"verified",)" +
           ("\"seq\":" + std::to_string(seq) + ",") + a + "}";
  };
  EXPECT_EQ(page.Take()[0], "{\"frames\":[" + frame(1) + "," + frame(2) + "," + frame(3) + "," + frame(4) +
                                "],\"type\":\"rt.batch\"}");
}

TEST(HubFlusher, ThreeMessagesGoWithTheNextPass) {
  PageSink page;
  RealtimeHub hub(page.Sink(), 20ms);
  for (int seq = 1; seq <= 3; ++seq) hub.Publish(Claims(), false, Frame(seq), 0);
  ASSERT_TRUE(page.WaitFor(1));
  const std::vector<json> messages = page.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2]["provenance"], "unverified");
  hub.Stop();
  hub.Stop();  // a second stop finds no thread
  // After the stop, only a batch of four (or a publisher flush) still sends.
  for (int seq = 4; seq <= 6; ++seq) hub.Publish(Claims(), false, Frame(seq), 0);
  EXPECT_EQ(page.Count(), 1u);
  hub.Publish(Claims(), false, Frame(7), 0);
  EXPECT_EQ(page.Count(), 2u);
}

TEST_F(HubTest, SequenceGapsAndReplays) {
  EXPECT_EQ(Pub(Frame(7)).code, "");  // a fresh publisher takes any first seq without a gap
  EXPECT_EQ(Pub(Frame(10)).code, "");
  EXPECT_EQ(Pub(Frame(10)).code, kTokenReplay);
  EXPECT_EQ(Pub(Frame(9)).code, kTokenReplay);
  EXPECT_EQ(Pub(Frame(11)).code, "");
  const std::vector<json> got = Flushed();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].contains("gap"));
  EXPECT_EQ(DumpCompact(got[1]["gap"]), R"({"fromSeq":8,"missed":2,"reason":"sequence-skip","toSeq":9})");
  EXPECT_FALSE(got[2].contains("gap"));
  // A refused body changes nothing.
  EXPECT_EQ(Pub(json{{"seq", 12}, {"frame", 1}}).code, kScopeDenied);
  EXPECT_EQ(Pub(Frame(12)).code, "");
}

TEST_F(HubTest, GenerationsMakeOldCallersStale) {
  // A state made by a publish has generation 0: a caller with a generation is stale.
  PublishResult r = Pub(Frame(1), 5);
  EXPECT_TRUE(r.stale);
  EXPECT_EQ(r.code, "");
  hub.BeginGeneration("p1", 5);
  EXPECT_FALSE(Pub(Frame(3), 5).stale);
  EXPECT_FALSE(Pub(Frame(4), 0).stale);  // 0 skips the check
  hub.BeginGeneration("p1", 6);
  EXPECT_TRUE(Pub(Frame(5), 5).stale);
  // The new run starts over at any seq, without a gap, and the old run's messages went first.
  EXPECT_EQ(Pub(Frame(2), 6).code, "");
  const std::vector<json> got = Flushed();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["seq"], 3);
  EXPECT_EQ(got[1]["seq"], 4);
  EXPECT_EQ(got[2]["seq"], 2);
  EXPECT_FALSE(got[2].contains("gap"));
}

TEST_F(HubTest, RejectedChannelsAreRemovedFromFrames) {
  PublishResult r = Pub(Declare(1, {Chan("speed"), Chan("b", "cubic"), Chan("rpm")}));
  EXPECT_EQ(r.rejectedChannels, json::array({{{"id", "b"}, {"reason", "invalid-interpolation"}}}));
  Pub(Frame(2, {{{"id", "b"}, {"values", {1, 2, 3}}}, {{"id", "speed"}, {"values", {4}}}, {{"id", "never"}}}));
  // A later declaration that rejects "a" leaves only "a" in the set.
  Pub(Declare(3, {Chan("speed"), Chan("b"), Chan("a", "cubic")}));
  Pub(Frame(4, {{{"id", "a"}}, {{"id", "b"}, {"values", {1}}}}));
  // A timing declaration keeps the set and replaces the stored declaration.
  Pub({{"seq", 5},
       {"declare", {{"kind", "timing"}, {"streamId", "t"}, {"provider", "p"}, {"clock", "utc"}, {"epoch", 0}}}});
  Pub(Frame(6, {{{"id", "a"}, {"values", {1, 2}}}}));
  const std::vector<json> got = Flushed();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0]["rejectedChannels"], r.rejectedChannels);
  EXPECT_EQ(got[0]["declare"]["channels"], json::array({Chan("speed"), Chan("rpm")}));
  EXPECT_EQ(got[1]["frame"]["channels"], json::parse(R"([{"id":"speed","values":[4]},{"id":"never"}])"));
  EXPECT_EQ(got[1]["rejectedChannelValues"], 3);
  EXPECT_EQ(got[3]["frame"]["channels"], json::parse(R"([{"id":"b","values":[1]}])"));
  EXPECT_EQ(got[3]["rejectedChannelValues"], 1);
  EXPECT_FALSE(got[4].contains("rejectedChannels"));
  EXPECT_EQ(got[5]["rejectedChannelValues"], 2);
  EXPECT_TRUE(got[5]["frame"]["channels"].empty());

  page.Take();
  hub.ReplayDeclarations();
  const std::vector<json> replayed = Sent();
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0]["declare"]["kind"], "timing");
}

TEST_F(HubTest, ReplayGoesInSlicesOfFourWithoutGaps) {
  hub.ReplayDeclarations();
  EXPECT_EQ(page.Count(), 0u);  // nothing stored, nothing sent
  for (int i = 0; i < 5; ++i) {
    const std::string id = "p" + std::to_string(i);
    Pub(Frame(1), 0, id);
    Pub(Declare(3, {Chan("x"), Chan("x")}), 0, id);  // seq jump: the queued copy has a gap
  }
  Flushed("p0"), Flushed("p1"), Flushed("p2"), Flushed("p3"), Flushed("p4");
  page.Take();
  hub.ReplayDeclarations();
  Sent();
  const std::vector<std::string> texts = page.Take();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(json::parse(texts[0])["frames"].size(), 4u);
  EXPECT_EQ(json::parse(texts[1])["frames"].size(), 1u);
  for (const std::string& text : texts) {
    const json batch = json::parse(text);
    for (const json& m : batch.at("frames")) {
      EXPECT_FALSE(m.contains("gap"));
      EXPECT_EQ(m["seq"], 3);
      EXPECT_EQ(m["provenance"], "verified");
      EXPECT_EQ(m["rejectedChannels"], json::array({{{"id", "x"}, {"reason", "duplicate-id"}}}));
      EXPECT_EQ(m["source"].get<std::string>().substr(m["source"].get<std::string>().find('@') + 1), kPkgA);
    }
  }
}

// Each page text is written on the publishing thread and its gap joined in when it is sent; what
// the page gets is still the compact dump of the message (keys in order), the same message the
// fan-out is handed, for every kind of message and a source that needs escaping.
TEST_F(HubTest, PageTextsAreCompactDumpsOfWhatTheFanOutGets) {
  std::vector<json> fannedOut;
  realtime::RealtimeFanoutHooks fanout;
  fanout.fanOutVerified = [&](const json& m) { fannedOut.push_back(m); };
  hub.SetFanoutHooks(fanout);
  const json timingDeclare = {{"kind", "timing"}, {"streamId", "t"}, {"provider", "p"}, {"clock", "utc"}, {"epoch", 0}};
  const std::vector<json> bodies = {
      Frame(1),
      Declare(4, {Chan("speed"), Chan("b", "cubic")}),  // a jump, and a rejected channel
      Frame(5, {{{"id", "b"}, {"values", {1, 2}}}, {{"id", "speed"}, {"values", {3.5}}}}),
      {{"seq", 6}, {"timing", {{"ops", {{{"op", "lap"}, {"note", "tab\there \"q\" \xc3\xa9"}}}}}}},
      {{"seq", 9}, {"declare", timingDeclare}},
  };
  for (const json& body : bodies) ASSERT_EQ(Pub(body).code, "");
  ASSERT_EQ(Pub(Frame(1), 0, "odd \"id\" \xc3\xa9", false).code, "");
  hub.FlushPublisher("odd \"id\" \xc3\xa9");
  Flushed();
  std::vector<json> pageMessages;
  for (const std::string& text : page.Take()) {
    const json batch = json::parse(text);
    EXPECT_EQ(DumpCompact(batch), text);
    for (const json& m : batch["frames"]) pageMessages.push_back(m);
  }
  auto bySeqAndSource = [](const json& a, const json& b) {
    return std::make_pair(a["source"].get<std::string>(), a["seq"].get<int64_t>()) <
           std::make_pair(b["source"].get<std::string>(), b["seq"].get<int64_t>());
  };
  std::sort(pageMessages.begin(), pageMessages.end(), bySeqAndSource);
  std::sort(fannedOut.begin(), fannedOut.end(), bySeqAndSource);
  EXPECT_EQ(pageMessages, fannedOut);
  ASSERT_EQ(pageMessages.size(), 6u);
  EXPECT_EQ(pageMessages[0]["source"], "odd \"id\" \xc3\xa9@" + kPkgA);
  EXPECT_EQ(pageMessages[2]["gap"]["reason"], "sequence-skip");
  EXPECT_EQ(pageMessages[3]["rejectedChannelValues"], 2);
  EXPECT_EQ(pageMessages[5]["gap"]["missed"], 2);
}

TEST_F(HubTest, EndPublisherFlushesAtOnceAndForgetsTheState) {
  std::vector<std::string> events;
  realtime::RealtimeFanoutHooks fanout;
  fanout.fanOutVerified = [&](const json& m) { events.push_back("msg " + m["source"].get<std::string>()); };
  fanout.fanOutSourceEnded = [&](const std::string& id) { events.push_back("end " + id); };
  hub.SetFanoutHooks(fanout);
  Pub(Frame(5));
  Pub(Frame(1), 0, "p2");
  hub.EndPublisher("p1");
  std::vector<json> got = Sent();
  ASSERT_EQ(got.size(), 1u);  // p1's message at once, p2's still waits
  EXPECT_EQ(got[0]["seq"], 5);
  EXPECT_EQ(events, (std::vector<std::string>{"msg p1@" + kPkgA, "msg p2@" + kPkgA, "end p1"}));
  // The next run starts at lastSeq 0: a lower seq is accepted.
  EXPECT_EQ(Pub(Frame(1)).code, "");
  hub.ReplayDeclarations();
  EXPECT_EQ(page.Count(), 1u);
}

// A restart after a crash begins a new run without an end: the run that published is ended to the
// fan-out before the new one's first message; a run that never published, or one that ended, is not.
TEST_F(HubTest, NewRunEndsTheOldRunToTheFanOutWhenItPublished) {
  std::vector<std::string> events;
  realtime::RealtimeFanoutHooks fanout;
  fanout.fanOutVerified = [&](const json& m) { events.push_back("msg " + std::to_string(m["seq"].get<int64_t>())); };
  fanout.fanOutSourceEnded = [&](const std::string& id) { events.push_back("end " + id); };
  hub.SetFanoutHooks(fanout);
  hub.BeginGeneration("p1", 1);
  hub.BeginGeneration("p1", 2);  // nothing published: nothing to end
  Pub(Frame(300), 2);
  hub.BeginGeneration("p1", 3);
  Pub(Frame(1), 3);
  hub.EndPublisher("p1");
  hub.BeginGeneration("p1", 4);  // ended already
  EXPECT_EQ(events, (std::vector<std::string>{"msg 300", "end p1", "msg 1", "end p1"}));
}

// A page that stops reading: its sink blocks until the test opens it again.
struct StuckPage {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool entered = false;
  bool left = false;
  PageSink page;

  realtime::UiTextSink Sink() {
    return [this](const std::string& text) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 20s, [&] { return open; });
        left = true;
      }
      page.Sink()(text);
    };
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return entered; });
  }
  // False when a send already gave up waiting: the publishes before did wait for the page.
  bool Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
    return !left;
  }
  // The page stops reading again: the next send waits for Open.
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex);
    open = entered = left = false;
  }
};

// Where one source's messages, as the page got them, break what the page must see: within each
// run (a run starts again where seq falls), seqs only rise, and every seq from the run's first to
// its last arrived or lies inside a gap of a message that arrived.
std::vector<std::string> PageFaults(const std::vector<json>& messages, const std::string& source) {
  std::vector<std::string> faults;
  int64_t last = 0, covered = 0;
  for (const json& m : messages) {
    if (m["source"] != source) continue;
    const int64_t seq = m["seq"].get<int64_t>();
    int64_t from = seq;
    if (m.contains("gap")) from = m["gap"]["fromSeq"].get<int64_t>();
    if (seq <= last) covered = from - 1;  // a new run
    if (from != covered + 1) {
      faults.push_back(source + ": seq " + std::to_string(seq) + " covers from " + std::to_string(from) +
                       " after " + std::to_string(covered));
    }
    if (m.contains("gap") && m["gap"]["missed"] != m["gap"]["toSeq"].get<int64_t>() - from + 1) {
      faults.push_back(source + ": seq " + std::to_string(seq) + " miscounts its gap");
    }
    last = covered = seq;
  }
  return faults;
}

TEST(HubPageQueue, PageThatStopsReadingBlocksNoPublisherAndGetsWhatItMissedAsGaps) {
  StuckPage stuck;
  RealtimeHub hub(stuck.Sink(), std::chrono::hours(1));
  for (int seq = 1; seq <= 4; ++seq) hub.Publish(Claims("p1"), true, Frame(seq), 0);
  ASSERT_TRUE(stuck.WaitEntered());

  // While the page takes nothing: far more than the page queue holds, from two sources, with
  // declarations along the way, a jump in seq, and a new run of the first source.
  const int64_t lastOfRun = 3 * static_cast<int64_t>(realtime::kPageQueueMaxMessages);
  const json timingDeclare = {{"kind", "timing"}, {"streamId", "t"}, {"provider", "p"}, {"clock", "utc"}, {"epoch", 0}};
  int64_t p2 = 0;
  for (int64_t seq = 5; seq <= lastOfRun; ++seq) {
    json body = Frame(seq);
    if (seq == 100 || seq == 300) body = Declare(seq, {Chan("speed")});
    if (seq == 200) body = {{"seq", seq}, {"declare", timingDeclare}};
    if (seq % 500 == 0) body = {{"seq", seq}, {"timing", {{"ops", {{{"op", "lap"}}}}}}};
    ASSERT_EQ(hub.Publish(Claims("p1"), true, body, 0).code, "");
    if (seq % 2 == 0) {
      p2 += seq == 1000 ? 3 : 1;  // the hub's own gap, widened by the page queue's
      ASSERT_EQ(hub.Publish(Claims("p2"), true, Frame(p2), 0).code, "");
    }
  }
  hub.BeginGeneration("p1", 1);
  for (int seq = 1; seq <= 10; ++seq) ASSERT_EQ(hub.Publish(Claims("p1"), true, Frame(seq), 1).code, "");
  EXPECT_TRUE(stuck.Open()) << "a publish waited for the page";

  hub.FlushPublisher("p1");
  hub.FlushPublisher("p2");
  ASSERT_TRUE(hub.WaitUntilSent(10s));
  const std::vector<json> got = stuck.page.Messages();
  const std::string a = "p1@" + kPkgA, b = "p2@" + kPkgA;
  EXPECT_EQ(PageFaults(got, a), std::vector<std::string>{});
  EXPECT_EQ(PageFaults(got, b), std::vector<std::string>{});

  std::vector<int64_t> aSeqs, declarations;
  size_t merged = 0;
  for (const json& m : got) {
    if (m["source"] == a) aSeqs.push_back(m["seq"].get<int64_t>());
    if (m["source"] == a && m.contains("declare")) declarations.push_back(m["seq"].get<int64_t>());
    if (m.contains("gap") && m["gap"]["reason"] == "backpressure-merge") ++merged;
  }
  // The page queue stayed within its bound; what it dropped was declared.
  EXPECT_LE(got.size(), realtime::kPageQueueMaxMessages + realtime::kBatchThreshold);
  EXPECT_GT(merged, 0u);
  // The last declaration of each kind is kept; the old run's last message is not merged into the
  // new run; the new run arrives whole.
  EXPECT_EQ(declarations, (std::vector<int64_t>{200, 300}));
  ASSERT_GE(aSeqs.size(), 11u);
  EXPECT_EQ(aSeqs[aSeqs.size() - 11], lastOfRun);
  EXPECT_EQ(std::vector<int64_t>(aSeqs.end() - 10, aSeqs.end()), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(got.back()["seq"], 10);
}

// Every seq of the source the page got, once each of the source's gaps was checked to name none
// of them and every batch to be written as the dump writes it; at least one gap is expected.
std::set<int64_t> ArrivedSeqsCheckingGaps(const std::vector<std::string>& texts, const std::string& source) {
  std::set<int64_t> arrived;
  std::vector<std::pair<int64_t, int64_t>> gaps;
  for (const std::string& text : texts) {
    const json batch = json::parse(text);
    EXPECT_EQ(DumpCompact(batch), text);  // a widened gap is written as the dump writes it
    for (const json& m : batch["frames"]) {
      if (m["source"] != source) continue;
      arrived.insert(m["seq"].get<int64_t>());
      if (m.contains("gap")) gaps.emplace_back(m["gap"]["fromSeq"].get<int64_t>(), m["gap"]["toSeq"].get<int64_t>());
    }
  }
  EXPECT_FALSE(gaps.empty());
  for (const auto& [from, to] : gaps) {
    auto inside = arrived.lower_bound(from);
    EXPECT_TRUE(inside == arrived.end() || *inside > to)
        << "gap " << from << ".." << to << " names seq " << *inside << ", which the page got";
  }
  return arrived;
}

// The page reads again after no publish waited for it; p1's pending messages follow. What of p1
// the page then got, checked by ArrivedSeqsCheckingGaps.
std::set<int64_t> SeqsOfP1OnceThePageReadsAgain(StuckPage& stuck, RealtimeHub& hub) {
  EXPECT_TRUE(stuck.Open()) << "a publish waited for the page";
  hub.FlushPublisher("p1");
  EXPECT_TRUE(hub.WaitUntilSent(10s));
  return ArrivedSeqsCheckingGaps(stuck.page.texts, "p1@" + kPkgA);
}

// A declaration replayed to a reloaded page keeps the seq it was accepted with, far behind the
// seq order. When the page has stopped reading and the queue drops that copy for a later
// declaration, nothing of the seq order is missed: no gap may name a seq the page got or gets.
TEST(HubPageQueue, DroppedReplayDeclaresNoSeqThePageGets) {
  StuckPage stuck;
  stuck.Open();
  RealtimeHub hub(stuck.Sink(), std::chrono::hours(1));
  const CapabilityClaims p1 = Claims("p1");
  ASSERT_EQ(hub.Publish(p1, true, Declare(1, {Chan("speed")}), 0).code, "");
  for (int64_t seq = 2; seq <= 100; ++seq) ASSERT_EQ(hub.Publish(p1, true, Frame(seq), 0).code, "");
  ASSERT_TRUE(hub.WaitUntilSent(5s));

  // The page stops reading with 101..104 on their way, reloads, and gets the declaration replayed
  // behind them; the publisher declares again and goes on far past what the queue holds.
  stuck.Hold();
  for (int64_t seq = 101; seq <= 104; ++seq) ASSERT_EQ(hub.Publish(p1, true, Frame(seq), 0).code, "");
  ASSERT_TRUE(stuck.WaitEntered());
  hub.ReplayDeclarations();
  ASSERT_EQ(hub.Publish(p1, true, Declare(105, {Chan("speed")}), 0).code, "");
  const int64_t last = 105 + 2 * static_cast<int64_t>(realtime::kPageQueueMaxMessages);
  for (int64_t seq = 106; seq <= last; ++seq) ASSERT_EQ(hub.Publish(p1, true, Frame(seq), 0).code, "");
  const std::set<int64_t> arrived = SeqsOfP1OnceThePageReadsAgain(stuck, hub);
  for (int64_t seq : {int64_t{104}, int64_t{105}, last}) EXPECT_EQ(arrived.count(seq), 1u) << seq;
}

// A declaration the queue drops for a later one while a copy of it replayed to a reloaded page
// is still queued far behind it: the copy goes too, or the page would get the seq that the gap
// standing for the dropped original names.
TEST(HubPageQueue, DroppedDeclarationTakesItsQueuedReplayAlong) {
  StuckPage stuck;
  RealtimeHub hub(stuck.Sink(), std::chrono::hours(1));
  const CapabilityClaims p1 = Claims("p1");
  for (int64_t seq = 1; seq <= 4; ++seq) ASSERT_EQ(hub.Publish(p1, true, Frame(seq), 0).code, "");
  ASSERT_TRUE(stuck.WaitEntered());

  // Queued while the page takes nothing: the declaration at the front, more frames than the
  // queue keeps when it drops, the replayed copy, a later declaration, and frames until the queue
  // drops once (a second drop would take the copy for the later declaration anyway).
  const int64_t declared = 5, replayedAt = 5 + static_cast<int64_t>(realtime::kPageQueueMaxMessages) * 3 / 5;
  const int64_t last = 5 + static_cast<int64_t>(realtime::kPageQueueMaxMessages) * 6 / 5;
  for (int64_t seq = declared; seq <= last; ++seq) {
    const json body = seq == declared || seq == replayedAt + 1 ? Declare(seq, {Chan("speed")}) : Frame(seq);
    ASSERT_EQ(hub.Publish(p1, true, body, 0).code, "");
    if (seq == replayedAt) hub.ReplayDeclarations();
  }
  const std::set<int64_t> arrived = SeqsOfP1OnceThePageReadsAgain(stuck, hub);
  EXPECT_EQ(arrived.count(declared), 0u);
  for (int64_t seq : {replayedAt + 1, last}) EXPECT_EQ(arrived.count(seq), 1u) << seq;
}

// A declaration replayed to a reloaded page while it still waits to be batched: the copy must not
// reach the page ahead of it, or the queue could drop the original later and declare the seq that
// the page got as missed.
TEST(HubPageQueue, ReplayedCopyNeverOvertakesItsDeclaration) {
  StuckPage stuck;
  stuck.Open();
  RealtimeHub hub(stuck.Sink(), std::chrono::hours(1));
  const CapabilityClaims p1 = Claims("p1");
  ASSERT_EQ(hub.Publish(p1, true, Declare(1, {Chan("speed")}), 0).code, "");
  hub.ReplayDeclarations();
  ASSERT_TRUE(hub.WaitUntilSent(5s));

  // The page stops reading while another source's frame is on its way; the first source declares
  // again and goes on past what the queue holds.
  stuck.Hold();
  ASSERT_EQ(hub.Publish(Claims("p2"), true, Frame(1), 0).code, "");
  hub.FlushPublisher("p2");
  ASSERT_TRUE(stuck.WaitEntered());
  const int64_t declaredAgain = 10, last = static_cast<int64_t>(realtime::kPageQueueMaxMessages) * 6 / 5;
  for (int64_t seq = 2; seq <= last; ++seq) {
    const json body = seq == declaredAgain ? Declare(seq, {Chan("speed")}) : Frame(seq);
    ASSERT_EQ(hub.Publish(p1, true, body, 0).code, "");
  }
  const std::set<int64_t> arrived = SeqsOfP1OnceThePageReadsAgain(stuck, hub);
  for (int64_t seq : {int64_t{1}, declaredAgain, last}) EXPECT_EQ(arrived.count(seq), 1u) << seq;
}

// The queue's bound is for a page that stops reading: a page that takes everything at once gets
// every message, however many publishers flood the hub together.
TEST(HubPageQueue, PageThatKeepsUpGetsEverythingFromEightPublishers) {
  std::mutex mutex;
  size_t messages = 0, gaps = 0;
  auto count = [](const std::string& text, const char* key) {
    size_t n = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
    return n;
  };
  RealtimeHub hub(
      [&](const std::string& text) {
        const size_t got = count(text, "\"source\":"), declared = count(text, "\"gap\":");
        std::lock_guard<std::mutex> lock(mutex);
        messages += got;
        gaps += declared;
      },
      std::chrono::milliseconds(50));
  constexpr int kPublishers = 8;
  const int perPublisher = static_cast<int>(realtime::kPageQueueMaxMessages);
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      const CapabilityClaims claims = Claims("p" + std::to_string(p));
      for (int seq = 1; seq <= perPublisher; ++seq) EXPECT_EQ(hub.Publish(claims, true, Frame(seq), 0).code, "");
    });
  }
  for (std::thread& t : threads) t.join();
  for (int p = 0; p < kPublishers; ++p) hub.FlushPublisher("p" + std::to_string(p));
  ASSERT_TRUE(hub.WaitUntilSent(20s));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(messages, static_cast<size_t>(kPublishers * perPublisher));
  EXPECT_EQ(gaps, 0u);
}

TEST(HubInvariant, EveryAcceptedSeqArrivesOnceAndGapsCoverTheRest) {
  PageSink page;
  RealtimeHub hub(page.Sink(), 1ms);
  constexpr int kPublishers = 6;
  constexpr int kPerPublisher = 400;
  std::vector<std::vector<int64_t>> accepted(kPublishers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      std::mt19937_64 random(1234 + p);
      int64_t seq = 0;
      for (int i = 0; i < kPerPublisher; ++i) {
        // Forward jumps, and now and then a step back that must be refused.
        const int pick = static_cast<int>(random() % 10);
        int64_t next = pick == 0 && seq > 2 ? seq - 1 : seq + 1 + static_cast<int64_t>(random() % (pick < 6 ? 1 : 50));
        PublishResult r = hub.Publish(Claims("p" + std::to_string(p)), true, Frame(next), 0);
        if (next <= seq) {
          EXPECT_EQ(r.code, kTokenReplay);
          continue;
        }
        EXPECT_EQ(r.code, "");
        accepted[p].push_back(next);
        seq = next;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int p = 0; p < kPublishers; ++p) hub.FlushPublisher("p" + std::to_string(p));
  hub.Stop();

  std::map<std::string, std::vector<json>> bySource;
  for (const json& m : page.Messages()) bySource[m["source"].get<std::string>()].push_back(m);
  ASSERT_EQ(bySource.size(), static_cast<size_t>(kPublishers));
  for (int p = 0; p < kPublishers; ++p) {
    // Batches leave from the publishing threads and the flusher alike; the page still gets each
    // publisher's messages in the order they were accepted.
    const std::vector<json>& messages = bySource["p" + std::to_string(p) + "@" + kPkgA];
    std::vector<int64_t> delivered;
    int64_t covered = messages.empty() ? 0 : messages[0]["seq"].get<int64_t>() - 1;
    for (const json& m : messages) {
      const int64_t seq = m["seq"].get<int64_t>();
      if (m.contains("gap")) {
        EXPECT_EQ(m["gap"]["fromSeq"].get<int64_t>(), covered + 1);
        EXPECT_EQ(m["gap"]["toSeq"].get<int64_t>(), seq - 1);
        EXPECT_EQ(m["gap"]["missed"].get<int64_t>(), seq - 1 - covered);
      } else {
        EXPECT_EQ(seq, covered + 1) << "seq " << seq << " of p" << p;
      }
      covered = seq;
      delivered.push_back(seq);
    }
    EXPECT_EQ(delivered, accepted[p]) << "p" << p;
  }
}

class StdioPublishTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    EnableTokens();
    registry->SetRpcPort(45123);
    token = Mint(CapPayload());
    ASSERT_EQ(registry->ArmPluginToken("p1", kPkg, token, kNow), "");
    ASSERT_EQ(registry->CheckLaunchToken("p1", kPkg, "realtime", "linux", kNow), "");
    queries.isPluginProcessAlive = [this](const std::string&) { return alive; };
    queries.getPluginGeneration = [this](const std::string&) { return generation; };
    queries.markPluginNeedsOnline = [this](const std::string& id) {
      marked.push_back(id);
      return registered;
    };
    queries.publishStoppedNeedsOnline = [this](const std::string& id) { reportedStopped.push_back(id); };
  }
  std::string Publish(const json& payload, const std::string& pkg = "") {
    return realtime::HandleStdioPublish(hub, *registry, queries, "p1", pkg.empty() ? kPkg : pkg, payload,
                                        wallMs.load());
  }

  PageSink page;
  RealtimeHub hub{page.Sink(), std::chrono::hours(1)};
  realtime::RealtimePluginQueries queries;
  std::string token;
  bool alive = true;
  uint64_t generation = 0;
  bool registered = true;
  std::vector<std::string> marked, reportedStopped;
};

TEST_F(StdioPublishTest, RepliesForEachOutcome) {
  EXPECT_EQ(Publish(Frame(1)), R"({"payload":{"seq":1},"type":"publish-ok"})");
  EXPECT_EQ(Publish(Declare(2, {Chan("a"), Chan("a")})),
            R"({"payload":{"rejectedChannels":[{"id":"a","reason":"duplicate-id"}],"seq":2},"type":"publish-ok"})");
  EXPECT_EQ(Publish(Frame(2)), R"({"code":"E_TOKEN_REPLAY","type":"error"})");
  EXPECT_EQ(Publish(json{{"seq", 3}}), R"({"code":"E_SCOPE_DENIED","type":"error"})");
  // The plugin's run was replaced: this caller's generation is not the hub's.
  generation = 7;
  EXPECT_EQ(Publish(Frame(3)), R"({"code":"E_GENERATION","type":"error"})");
  hub.BeginGeneration("p1", 7);
  alive = false;
  EXPECT_EQ(Publish(Frame(1)), R"({"payload":{"seq":1},"type":"publish-ok"})");
  // Another package than the armed one is not this plugin's grant.
  EXPECT_EQ(Publish(Frame(2), std::string(64, 'b')), R"({"code":"E_TOKEN_AUDIENCE","type":"error"})");
  hub.FlushPublisher("p1");
  ASSERT_TRUE(hub.WaitUntilSent(5s));
  const std::vector<json> got = page.Messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["provenance"], "verified");
  EXPECT_EQ(got[2]["provenance"], "unverified");
  EXPECT_TRUE(marked.empty());
}

TEST_F(StdioPublishTest, ExpiredTokenMarksThePluginAndStillPublishes) {
  wallMs = (kNow + 1000) * 1000;  // past the armed grant's grace period
  EXPECT_EQ(Publish(Frame(1)), R"({"payload":{"seq":1},"type":"publish-ok"})");
  EXPECT_EQ(marked, std::vector<std::string>{"p1"});
  EXPECT_TRUE(reportedStopped.empty());
  // A plugin the registry no longer runs cannot be marked: it is reported stopped instead.
  registered = false;
  EXPECT_EQ(Publish(Frame(2)), R"({"payload":{"seq":2},"type":"publish-ok"})");
  EXPECT_EQ(reportedStopped, std::vector<std::string>{"p1"});
}
