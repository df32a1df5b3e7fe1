// Realtime publishing: publishes per second through the body checks and the hub into a counting
// sink, with 1 and 8 publishing threads, beside the unavoidable work on the same messages in the
// same run (parse the message text, stamp it, dump it with the JSON library; no hub); the two
// alternate kRounds times and the medians are compared. The sink takes every batch at once and
// counts the messages it got and the seqs declared to it as gaps: with a sink that keeps up,
// nothing may be missing.
//
// Then the publish-to-sink latency at 1000 publishes per second (p50, p99), beside the flusher's
// bound; and the publish-to-page latency at 20 000 publishes per second to a page connected over
// the bridge's WebSocket on loopback, beside a minimal relay over the same connection (each
// publishing call parses, stamps and dumps its message and sends it to the page itself).
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "bridge/ws_frames.h"
#include "bridge/ws_server.h"
#include "platform/net.h"
#include "realtime/realtime_hub.h"

#include "bridge_client.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace net = platform::net;

namespace {

constexpr int kPerThread = 60000;
constexpr int kRounds = 3;

CapabilityClaims Claims(int publisher) {
  CapabilityClaims c;
  c.pluginId = "bench" + std::to_string(publisher);
  c.pkg = std::string(64, 'a');
  c.scopes = {"rt.publish:" + c.pluginId};
  return c;
}

// A frame of eight channels of four values each, as a plugin would send it.
std::string MessageText(int64_t seq) {
  json channels = json::array();
  for (int c = 0; c < 8; ++c) {
    channels.push_back({{"id", "ch" + std::to_string(c)}, {"values", {seq * 0.5, 1.25, -3.0, c}}});
  }
  return DumpCompact({{"type", "rt.publish"}, {"payload", {{"seq", seq}, {"frame", {{"t", seq}, {"channels", channels}}}}}});
}

std::vector<std::string> Texts() {
  std::vector<std::string> texts;
  texts.reserve(kPerThread);
  for (int i = 1; i <= kPerThread; ++i) texts.push_back(MessageText(i));
  return texts;
}

// The page text of the reference: the publisher's message stamped as the hub stamps it.
std::string StampedText(json& message, const std::string& source) {
  json& payload = message["payload"];
  json out = {{"seq", payload["seq"]}, {"frame", std::move(payload["frame"])}, {"source", source},
              {"provenance", "verified"}};
  return DumpCompact(out);
}

// Each "seq" of a batch text (or of one message's text), in order. Frames of this benchmark carry
// no other key of that name.
void ForEachSeq(const std::string& text, const std::function<void(int64_t)>& take) {
  static const char kKey[] = "\"seq\":";
  for (size_t at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
    take(std::strtoll(text.c_str() + at + sizeof kKey - 1, nullptr, 10));
  }
}

// What a counting sink received: messages, and seqs declared missing to it in gap notices.
struct SinkCounts {
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> missed{0};

  void Add(const std::string& text) {
    static const char kSource[] = "\"source\":", kMissed[] = "\"missed\":";
    uint64_t got = 0, gaps = 0;
    for (size_t at = text.find(kSource); at != std::string::npos; at = text.find(kSource, at + 1)) ++got;
    for (size_t at = text.find(kMissed); at != std::string::npos; at = text.find(kMissed, at + 1)) {
      gaps += std::strtoull(text.c_str() + at + sizeof kMissed - 1, nullptr, 10);
    }
    messages.fetch_add(got);
    missed.fetch_add(gaps);
  }
};

// Runs body(publisher) on each of threads threads at once; publishes per second in all.
template <typename Body>
double Rate(int threads, Body body) {
  std::vector<std::thread> workers;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      body(t);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  start = Clock::now();
  go.store(true);
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return threads * static_cast<double>(kPerThread) / seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Publishes per second through the hub; the sink's counts are added to counts.
double HubRate(int threads, const std::vector<std::string>& texts, SinkCounts& counts) {
  std::vector<CapabilityClaims> claims;
  for (int t = 0; t < threads; ++t) claims.push_back(Claims(t));
  realtime::RealtimeHub hub([&](const std::string& text) { counts.Add(text); }, std::chrono::milliseconds(50));
  const double rate = Rate(threads, [&](int t) {
    for (const std::string& text : texts) {
      json message = json::parse(text);
      PublishResult r = hub.Publish(claims[t], true, message["payload"], 0);
      if (!r.code.empty()) std::fprintf(stderr, "refused: %s\n", r.code.c_str());
    }
  });
  for (const CapabilityClaims& c : claims) hub.FlushPublisher(c.pluginId);
  hub.Stop();
  return rate;
}

double ReferenceRate(int threads, const std::vector<std::string>& texts) {
  std::atomic<uint64_t> dumped{0};
  return Rate(threads, [&](int t) {
    const CapabilityClaims claims = Claims(t);
    const std::string source = claims.pluginId + "@" + claims.pkg;
    for (const std::string& text : texts) {
      json message = json::parse(text);
      dumped.fetch_add(StampedText(message, source).size());
    }
  });
}

void Throughput(const std::vector<std::string>& texts) {
  for (int threads : {1, 8}) {
    SinkCounts counts;
    std::vector<double> hub, reference;
    for (int round = 0; round < kRounds; ++round) {
      hub.push_back(HubRate(threads, texts, counts));
      reference.push_back(ReferenceRate(threads, texts));
    }
    const uint64_t published = static_cast<uint64_t>(kRounds) * threads * kPerThread;
    std::printf("%d thread(s), median of %d rounds: hub %.0f publishes/s, parse+stamp+dump reference %.0f/s, "
                "hub/reference %.2f; the sink got %llu of %llu messages, %llu declared to it as gaps\n",
                threads, kRounds, Median(hub), Median(reference), Median(hub) / Median(reference),
                static_cast<unsigned long long>(counts.messages.load()), static_cast<unsigned long long>(published),
                static_cast<unsigned long long>(counts.missed.load()));
  }
}

// Latencies in milliseconds as p50, p99 and the worst.
struct Percentiles {
  double p50 = 0, p99 = 0, worst = 0;
  size_t count = 0;
};

Percentiles PercentilesOf(std::vector<double> latencies) {
  Percentiles p;
  p.count = latencies.size();
  if (latencies.empty()) return p;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<size_t>(q * (latencies.size() - 1))]; };
  p.p50 = at(0.5);
  p.p99 = at(0.99);
  p.worst = latencies.back();
  return p;
}

// When each seq was published and how long after that it arrived, written by the publishing
// thread and the receiving one.
class Stopwatch {
 public:
  explicit Stopwatch(int count) : sent_(count + 1) {}
  void Sent(int64_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_[seq] = Clock::now();
  }
  void Arrived(int64_t seq, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seq <= 0 || seq >= static_cast<int64_t>(sent_.size())) return;
    latencies_.push_back(std::chrono::duration<double, std::milli>(now - sent_[seq]).count());
    last_ = std::max(last_, seq);
  }
  int64_t Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  Percentiles Figures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return PercentilesOf(latencies_);
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> sent_;
  std::vector<double> latencies_;
  int64_t last_ = 0;
};

// Publishes texts[0..count) at rate per second through publish(seq, text), on this thread.
void Paced(int rate, int count, const std::vector<std::string>& texts, Stopwatch& stopwatch,
           const std::function<void(int64_t, const std::string&)>& publish) {
  const auto period = std::chrono::nanoseconds(1000000000 / rate);
  Clock::time_point next = Clock::now();
  for (int seq = 1; seq <= count; ++seq) {
    next += period;
    std::this_thread::sleep_until(next);  // a late wake publishes the ones due at once
    stopwatch.Sent(seq);
    publish(seq, texts[seq - 1]);
  }
}

void SinkLatency(const std::vector<std::string>& texts) {
  constexpr int kCount = 3000;
  Stopwatch stopwatch(kCount);
  realtime::RealtimeHub hub(
      [&](const std::string& text) {
        const Clock::time_point now = Clock::now();
        ForEachSeq(text, [&](int64_t seq) { stopwatch.Arrived(seq, now); });
      },
      std::chrono::milliseconds(50));
  const CapabilityClaims claims = Claims(0);
  Paced(1000, kCount, texts, stopwatch, [&](int64_t, const std::string& text) {
    json message = json::parse(text);
    hub.Publish(claims, true, message["payload"], 0);
  });
  hub.FlushPublisher(claims.pluginId);
  hub.Stop();
  const Percentiles p = stopwatch.Figures();
  std::printf("latency at 1000 publishes/s to a sink (%zu delivered): p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
              "flusher bound 50 ms\n",
              p.count, p.p50, p.p99, p.worst);
}

// The page: reads the bridge's frames from its socket and times each seq they carry, until the
// last one arrived or the connection stayed quiet for the read time-out.
void ReadPage(int fd, int64_t last, Stopwatch& stopwatch) {
  WsFrameReader reader;
  WsFrame frame;
  while (stopwatch.Last() < last) {
    WsFrameReader::Writable space = reader.Space();
    const ssize_t n = net::Receive(fd, space.data, space.length);
    if (n <= 0) return;
    reader.Commit(static_cast<size_t>(n));
    const Clock::time_point now = Clock::now();
    while (reader.Next(&frame) == WsFrameReader::Status::Frame) {
      if (frame.opcode == kWsText) ForEachSeq(frame.payload, [&](int64_t seq) { stopwatch.Arrived(seq, now); });
    }
  }
}

// Publish-to-page latency at rate per second over a page connection of the bridge: through the
// hub, or relayed by the publishing call itself.
Percentiles PageLatency(bool throughHub, int rate, int count, const std::vector<std::string>& texts) {
  auto server = WsServer::Create();
  if (!server->Start(benchclient::kToken)) return {};
  const int fd = benchclient::ConnectPage(*server);
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Stopwatch stopwatch(count);
  std::thread page([&] { ReadPage(fd, count, stopwatch); });
  WsServer* raw = server.get();
  const CapabilityClaims claims = Claims(0);
  if (throughHub) {
    realtime::RealtimeHub hub([raw](const std::string& text) { raw->SendTextToUi(text); },
                              std::chrono::milliseconds(50));
    Paced(rate, count, texts, stopwatch, [&](int64_t, const std::string& text) {
      json message = json::parse(text);
      hub.Publish(claims, true, message["payload"], 0);
    });
    hub.FlushPublisher(claims.pluginId);
    page.join();
    hub.Stop();
  } else {
    const std::string source = claims.pluginId + "@" + claims.pkg;
    Paced(rate, count, texts, stopwatch, [&](int64_t, const std::string& text) {
      json message = json::parse(text);
      raw->SendTextToUi(StampedText(message, source));
    });
    page.join();
  }
  server->Stop();
  net::CloseSocket(fd);
  return stopwatch.Figures();
}

void PageLatencies(const std::vector<std::string>& texts) {
  constexpr int kRate = 20000;
  constexpr int kCount = 60000;
  const Percentiles hub = PageLatency(true, kRate, kCount, texts);
  const Percentiles relay = PageLatency(false, kRate, kCount, texts);
  std::printf("latency at %d publishes/s to a page over the bridge: hub (%zu of %d delivered) p50 %.2f ms, "
              "p99 %.2f ms, max %.2f ms; minimal relay (%zu delivered) p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              kRate, hub.count, kCount, hub.p50, hub.p99, hub.worst, relay.count, relay.p50, relay.p99, relay.worst);
}

}  // namespace

int main() {
  const std::vector<std::string> texts = Texts();
  Throughput(texts);
  SinkLatency(texts);
  PageLatencies(texts);
  return 0;
}
