#include "plugins/native_packs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/bytes.h"
#include "bridge/rpc_routes.h"
#include "platform/unique_fd.h"
#include "support/temp_folder.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class NativePackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetNativePacksForTesting();
    SetNativePackClockForTesting([this] { return now; });
    folder = tmp / "pack";
    std::filesystem::create_directories(folder);
    for (size_t i = 0; i < kSize; ++i) bytes.push_back(static_cast<char>(i * 7));
    std::ofstream(folder + "/session.pack.bin", std::ios::binary) << bytes;
    std::lock_guard<std::mutex> lock(NativeDecodeMutex());
    ASSERT_TRUE(RegisterNativePack(kId, folder, "com.qvn.decoder.pds", kSize));
  }
  void TearDown() override { ResetNativePacksForTesting(); }

  json Request(json payload, std::vector<uint8_t>* frame = nullptr) {
    payload["packId"] = kId;
    std::vector<uint8_t> local;
    return HandleNativePackRequest(payload, frame ? *frame : local);
  }
  json Read(const json& offset, const json& length, const json& requestId, std::vector<uint8_t>* frame = nullptr) {
    return Request({{"offset", offset}, {"length", length}, {"requestId", requestId}}, frame);
  }

  static constexpr const char* kId = "0123456789abcdef0123456789abcdef";
  static constexpr size_t kSize = 3 * 1024 * 1024;
  testsupport::TempFolder tmp{"qv-packs-"};
  std::string folder;
  std::string bytes;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_F(NativePackTest, RangeReadsAndTheirFrame) {
  std::vector<uint8_t> frame;
  EXPECT_EQ(Read(100, 50, 9, &frame), json({{"offset", 100}, {"length", 50}, {"requestId", 9}}));
  ASSERT_EQ(frame.size(), 66u);
  EXPECT_EQ(base::ReadLe32(frame.data()), 0x51564E4Bu);
  EXPECT_EQ(base::ReadLe32(frame.data() + 4), 9u);
  EXPECT_EQ(base::ReadLe32(frame.data() + 8), 50u);
  EXPECT_EQ(base::ReadLe32(frame.data() + 12), 0u);
  EXPECT_EQ(std::string(frame.begin() + 16, frame.end()), bytes.substr(100, 50));

  EXPECT_FALSE(Read(kSize, 0, 1, &frame).contains("error"));  // empty read at the end
  EXPECT_EQ(frame.size(), 16u);
  EXPECT_FALSE(Read(0, 2097152, 1, &frame).contains("error"));
  EXPECT_EQ(frame.size(), 16u + 2097152u);
}

// The rows hand every read the same buffer: what a read leaves must be its own frame only.
TEST_F(NativePackTest, OneBufferForEveryRead) {
  std::vector<uint8_t> frame(64, 0xEE);
  ASSERT_FALSE(Read(100, 50, 9, &frame).contains("error"));
  ASSERT_EQ(frame.size(), 66u);
  EXPECT_EQ(base::ReadLe32(frame.data() + 12), 0u);
  EXPECT_EQ(std::string(frame.begin() + 16, frame.end()), bytes.substr(100, 50));

  ASSERT_FALSE(Read(0, 2097152, 2, &frame).contains("error"));
  ASSERT_FALSE(Read(7, 20, 3, &frame).contains("error"));
  ASSERT_EQ(frame.size(), 36u);
  EXPECT_EQ(base::ReadLe32(frame.data() + 4), 3u);
  EXPECT_EQ(std::string(frame.begin() + 16, frame.end()), bytes.substr(7, 20));

  EXPECT_EQ(Read(kSize, 1, 4, &frame)["error"], "native pack range rejected");
  EXPECT_TRUE(frame.empty());
  ASSERT_FALSE(Read(1, 1, 5, &frame).contains("error"));
  EXPECT_EQ(Request({{"touch", true}}, &frame), json({{"ok", true}}));
  EXPECT_TRUE(frame.empty());  // a touch sends no frame, whatever the buffer held
}

TEST_F(NativePackTest, RangeRejections) {
  const json rejected = {{"ok", false}, {"error", "native pack range rejected"}};
  struct Case {
    json offset, length, requestId;
  } cases[] = {
      {0, 2097153, 1},      {kSize - 10, 11, 1}, {kSize + 1, 0, 1}, {0, 1, 0},  {1.5, 1, 1},
      {0, "1", 1},          {0, 1, -1},          {-1, 1, 1},        {0, -1, 1}, {0, 1, 4294967297ull},
      {nullptr, 1, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> frame;
    EXPECT_EQ(Read(c.offset, c.length, c.requestId, &frame), rejected)
        << c.offset << " " << c.length << " " << c.requestId;
    EXPECT_TRUE(frame.empty());
  }
  EXPECT_EQ(Request({{"length", 1}, {"requestId", 1}}), rejected);
}

TEST_F(NativePackTest, TouchCloseAndIdlePurge) {
  const json expired = {{"ok", false}, {"error", "native pack is closed or expired"}};
  EXPECT_EQ(Request({{"touch", true}, {"close", true}}), json({{"ok", true}}));  // touch wins
  // Touched every 1000 s, it stays.
  for (int i = 0; i < 3; ++i) {
    now += 1000s;
    EXPECT_EQ(Request({{"touch", true}}), json({{"ok", true}}));
  }
  now += 1801s;
  EXPECT_EQ(Request({{"touch", true}}), expired);
  EXPECT_FALSE(std::filesystem::exists(folder));

  std::filesystem::create_directories(folder);
  {
    std::lock_guard<std::mutex> lock(NativeDecodeMutex());
    ASSERT_TRUE(RegisterNativePack(kId, folder, "p", kSize));
  }
  EXPECT_EQ(Request({{"close", true}}), json({{"ok", true}}));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(Request({{"close", true}}), expired);
  EXPECT_EQ(HandleNativePackRequest({{"packId", 5}}, *std::make_unique<std::vector<uint8_t>>()), expired);
}

TEST_F(NativePackTest, MissingOrShortFile) {
  std::filesystem::remove(folder + "/session.pack.bin");
  EXPECT_EQ(Read(0, 1, 1), json({{"ok", false}, {"error", "native pack file unavailable"}}));
  EXPECT_EQ(Request({{"touch", true}}), json({{"ok", true}}));  // no error removes the pack
  // A failed open is tried again by the next read; a file shorter than its pack fails the read.
  std::ofstream(folder + "/session.pack.bin", std::ios::binary) << bytes.substr(0, 10);
  std::vector<uint8_t> frame;
  EXPECT_EQ(Read(0, 100, 1, &frame), json({{"ok", false}, {"error", "native pack range read failed"}}));
  EXPECT_TRUE(frame.empty());
  EXPECT_FALSE(Read(0, 10, 2, &frame).contains("error"));
  EXPECT_EQ(std::string(frame.begin() + 16, frame.end()), bytes.substr(0, 10));
}

// The file stays open for the pack's life, and a read runs without the table's lock: a close
// (and the files other threads open meanwhile, which may get a freed descriptor number) must
// never make a read in flight return bytes of another file. Each read either answers with the
// pack's own bytes or reports the pack closed; the other thread closes, re-registers and opens
// decoy files of other bytes the whole time.
TEST_F(NativePackTest, ReadsRacingCloseAndReopen) {
  const std::string decoy(kSize, 'Z');
  std::ofstream(tmp / "decoy.bin", std::ios::binary) << decoy;
  std::atomic<bool> done{false};
  std::thread closer([&] {
    for (int i = 0; i < 300; ++i) {
      HandleNativePackRequest({{"packId", kId}, {"close", true}}, *std::make_unique<std::vector<uint8_t>>());
      std::filesystem::create_directories(folder);
      std::ofstream(folder + "/session.pack.bin", std::ios::binary) << bytes;
      platform::UniqueFd other(open((tmp / "decoy.bin").c_str(), O_RDONLY | O_CLOEXEC));
      std::lock_guard<std::mutex> lock(NativeDecodeMutex());
      RegisterNativePack(kId, folder, "p", kSize);
    }
    done = true;
  });
  int good = 0;
  std::vector<uint8_t> frame;
  for (uint32_t requestId = 1; !done; ++requestId) {
    const uint64_t offset = (requestId * 65536ull) % (kSize - 65536);
    const json reply = Read(offset, 65536, requestId, &frame);
    if (reply.contains("error")) {
      // Closed, not yet written again, or written only in part between the close and the check.
      EXPECT_TRUE(frame.empty());
      continue;
    }
    ASSERT_EQ(frame.size(), 16u + 65536u);
    ASSERT_EQ(std::string(frame.begin() + 16, frame.end()), bytes.substr(offset, 65536)) << requestId;
    ++good;
  }
  closer.join();
  EXPECT_GT(good, 0);
}

TEST_F(NativePackTest, RegistrationLimits) {
  std::lock_guard<std::mutex> lock(NativeDecodeMutex());
  EXPECT_FALSE(RegisterNativePack("ABCDEF0123456789abcdef0123456789", folder, "p", kSize));
  EXPECT_FALSE(RegisterNativePack("0123", folder, "p", kSize));
  EXPECT_FALSE(RegisterNativePack(std::string(32, 'b'), folder, "p", 95));
  EXPECT_FALSE(RegisterNativePack(std::string(32, 'b'), folder, "p", kMaxNativePackBytes + 1));
  for (int i = 1; i < 32; ++i) {
    char id[33];
    snprintf(id, sizeof id, "%032x", i);
    EXPECT_TRUE(RegisterNativePack(id, tmp / id, "p", 96)) << i;
  }
  EXPECT_FALSE(RegisterNativePack(std::string(32, 'f'), folder, "p", 96));  // 33rd
}

}  // namespace

namespace {

TEST_F(NativePackTest, RowsAnswerTextThenFrame) {
  std::vector<std::string> sent;
  auto outlet = std::make_shared<RpcOutlet>(RpcOutlet::Target{
      [&](const std::string& text) {
        sent.push_back(text);
        return true;
      },
      [&](const uint8_t* b, size_t n) {
        sent.push_back("<frame " + std::to_string(n) + " " + std::string(reinterpret_cast<const char*>(b), 4) + ">");
        return true;
      },
      [] { return uint64_t{1}; }});
  RpcRouteTable routes;
  plugins::RegisterNativePackRows(routes);
  auto call = [&](const char* type, json payload) {
    json id = 7;
    std::string t = type;
    payload["packId"] = kId;
    (*routes.Find(type))(RpcRequest{id, t, payload, outlet});
  };
  // A read carrying a stray "close" stays a read.
  call("readNativePluginPack", {{"offset", 0}, {"length", 4}, {"requestId", 3}, {"close", true}});
  call("touchNativePluginPack", json::object());
  call("closeNativePluginPack", json::object());
  call("readNativePluginPack", {{"offset", 0}, {"length", 4}, {"requestId", 3}});
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"data":{"length":4,"offset":0,"requestId":3},"id":7})", "<frame 20 KNVQ>",
                      R"({"data":{"ok":true},"id":7})", R"({"data":{"ok":true},"id":7})",
                      R"({"error":"native pack is closed or expired","id":7})"}));
}

// A range that fits a pipe goes from the file through the connection thread's pipe; larger ones
// through memory. Whatever a send leaves in the pipe (no page, a socket that failed halfway)
// must never reach the page ahead of a later range, and a file that no longer holds a range
// still answers with the error.
TEST_F(NativePackTest, RowsSendRangesThatFitAPipeFromIt) {
  enum class PipeSend { kWhole, kFailsAtOnce, kFailsHalfway };
  PipeSend pipeSend = PipeSend::kWhole;
  std::vector<std::string> sent;
  RpcOutlet::Target target{[&](const std::string& text) { return sent.push_back(text), true; }, nullptr,
                           [] { return uint64_t{1}; }};
  target.sendTextThenBinary = [&](const std::string& text, const uint8_t* b, size_t n) {
    sent.push_back(text + " memory " + std::string(reinterpret_cast<const char*>(b), n));
    return true;
  };
  target.sendTextThenBinaryFromPipe = [&](const std::string& text, const uint8_t* head, size_t headLength,
                                          int pipeFd, size_t pipeBytes) {
    if (pipeSend == PipeSend::kFailsAtOnce) return false;
    const size_t taking = pipeSend == PipeSend::kFailsHalfway ? pipeBytes / 2 : pipeBytes;
    std::string frame(reinterpret_cast<const char*>(head), headLength);
    frame.resize(headLength + taking);
    for (size_t done = 0; done < taking;) {
      const ssize_t n = read(pipeFd, frame.data() + headLength + done, taking - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    sent.push_back(text + " pipe " + frame);
    return taking == pipeBytes;
  };
  auto outlet = std::make_shared<RpcOutlet>(target);
  RpcRouteTable routes;
  plugins::RegisterNativePackRows(routes);
  const std::string type = "readNativePluginPack";
  auto read = [&](uint64_t offset, uint64_t length) {
    sent.clear();
    const json id = 5, payload = {{"packId", kId}, {"offset", offset}, {"length", length}, {"requestId", 9}};
    (*routes.Find(type))(RpcRequest{id, type, payload, outlet});
    return sent.size() == 1 ? sent[0] : "<" + std::to_string(sent.size()) + " sends>";
  };
  auto answer = [&](uint64_t offset, uint64_t length, const char* path) {
    std::string head(16, '\0');
    base::WriteLe32(reinterpret_cast<uint8_t*>(head.data()), base::FourCc("KNVQ"));
    base::WriteLe32(reinterpret_cast<uint8_t*>(head.data()) + 4, 9);
    base::WriteLe32(reinterpret_cast<uint8_t*>(head.data()) + 8, static_cast<uint32_t>(length));
    return R"({"data":{"length":)" + std::to_string(length) + R"(,"offset":)" + std::to_string(offset) +
           R"(,"requestId":9},"id":5} )" + path + " " + head + bytes.substr(offset, length);
  };
  EXPECT_TRUE(read(0, 16384) == answer(0, 16384, "pipe"));
  EXPECT_TRUE(read(4097, 30000) == answer(4097, 30000, "pipe"));
  EXPECT_TRUE(read(1, 2097152) == answer(1, 2097152, "memory"));
  for (PipeSend failing : {PipeSend::kFailsAtOnce, PipeSend::kFailsHalfway}) {
    pipeSend = failing;
    read(100, 16384);
    pipeSend = PipeSend::kWhole;
    EXPECT_TRUE(read(5000, 16384) == answer(5000, 16384, "pipe")) << static_cast<int>(failing);
  }
  std::filesystem::resize_file(folder + "/session.pack.bin", 1000);
  EXPECT_EQ(read(2000, 100), R"({"error":"native pack range read failed","id":5})");
  EXPECT_EQ(read(990, 20), R"({"error":"native pack range read failed","id":5})");
  EXPECT_TRUE(read(10, 20) == answer(10, 20, "pipe"));
}

// An idle pack's folder leaves its place at once, under the mutex, but is deleted without it:
// by the worker that registered another pack once it let the mutex go, or by the page's
// request after its answer, which is pushed out first (answers may be waiting for the rest of a
// burst, and a pack's file may be 2 GiB). Nothing is left beside the folders.
TEST_F(NativePackTest, IdlePacksAreDeletedWithoutTheMutexAndAfterTheAnswer) {
  const std::string other = tmp / "other";
  std::filesystem::create_directories(other);
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  now += kNativePackIdle;
  {
    std::lock_guard<std::mutex> lock(NativeDecodeMutex());
    ASSERT_TRUE(RegisterNativePack(std::string(32, 'b'), other, "p", kSize));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(entries().size(), 2u);  // the other pack's folder and the one set aside
  }
  int deleting = 0;
  DeleteRetiredNativePacks([&] { ++deleting; });
  EXPECT_EQ(deleting, 1);
  EXPECT_EQ(entries(), (std::vector<std::string>{"other"}));
  DeleteRetiredNativePacks([&] { ++deleting; });
  EXPECT_EQ(deleting, 1);  // nothing left to delete, nothing pushed

  std::vector<std::string> seen;
  RpcOutlet::Target target{[&](const std::string& text) { return seen.push_back(text), true; }, nullptr,
                           [] { return uint64_t{1}; }};
  target.pushHeld = [&] { seen.push_back("push"); };
  auto outlet = std::make_shared<RpcOutlet>(target);
  RpcRouteTable routes;
  plugins::RegisterNativePackRows(routes);
  now += kNativePackIdle;
  const json id = 3, payload = {{"packId", std::string(32, 'b')}};
  const std::string type = "touchNativePluginPack";
  (*routes.Find(type))(RpcRequest{id, type, payload, outlet});
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"error":"native pack is closed or expired","id":3})", "push"}));
  EXPECT_TRUE(entries().empty());
}

}  // namespace

namespace {

// The start-up sweep over a temp folder shared with other runs: it deletes only folders whose
// owner mark names this data folder and is held by nobody.
TEST(NativePackSweep, DeletesOnlyTheEndedRunsOfThisDataFolder) {
  testsupport::TempFolder tmp{"qv-pack-sweep-"};
  const std::string temp = tmp / "tmp";
  std::filesystem::create_directories(temp);
  testsupport::ScopedEnv tmpdir("TMPDIR", temp);
  testsupport::ScopedEnv dataHome("XDG_DATA_HOME", tmp / "data");
  std::filesystem::create_directories(tmp / "data/Quorvane");

  auto made = [&](const std::string& name) {
    const std::string folder = temp + "/" + name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/session.pack.bin") << "QVNPAK01";
    return folder;
  };
  // A run that ended: its mark names this data folder and nobody holds it.
  const std::string ended = made("qvn-native-pack-00000000000000000000000000000001");
  ClaimNativePackFolder(ended);  // the descriptor goes at once, as at a kill
  const std::string retired = made(".qvn-retired-pack-77-1");
  ClaimNativePackFolder(retired);
  // This data folder's mark, still held (a run that lives).
  const std::string held = made("qvn-native-pack-00000000000000000000000000000002");
  platform::UniqueFd holding = ClaimNativePackFolder(held);
  ASSERT_TRUE(holding);
  // Another data folder's run, ended.
  const std::string other = made("qvn-native-pack-00000000000000000000000000000003");
  {
    testsupport::ScopedEnv otherHome("XDG_DATA_HOME", tmp / "other");
    ClaimNativePackFolder(other);
  }
  // No mark at all (a run older than marks, or one cut off before its mark).
  const std::string unmarked = made("qvn-native-pack-00000000000000000000000000000004");
  const std::string notAPack = made("something-else");
  ClaimNativePackFolder(notAPack);

  EXPECT_EQ(SweepEndedNativePackFolders(), 2);
  for (const auto& [folder, kept] : {std::pair{ended, false}, {retired, false}, {held, true}, {other, true},
                                     {unmarked, true}, {notAPack, true}}) {
    EXPECT_EQ(std::filesystem::exists(folder), kept) << folder;
  }
  // Once its run lets go, the held one is an ended run's too.
  holding.Reset();
  EXPECT_EQ(SweepEndedNativePackFolders(), 1);
  EXPECT_FALSE(std::filesystem::exists(held));
}

// The mark names a data folder by the bytes of its path, whatever they are: each start finds its
// own ended run's folder and none of another data folder's, also when the two paths would read
// alike as text. A mark an earlier run wrote in text is still read.
TEST(NativePackSweep, AMarkNamesADataFolderOfAnyBytes) {
  testsupport::TempFolder tmp{"qv-pack-owner-"};
  const std::string temp = tmp / "tmp";
  std::filesystem::create_directories(temp);
  testsupport::ScopedEnv tmpdir("TMPDIR", temp);
  struct Case {
    const char* what;
    std::string dataHome;
  };
  std::string longPath = tmp.str();
  for (int i = 0; i < 10; ++i) longPath += "/" + std::string(200, 'd');
  const Case cases[] = {
      {"spaces", tmp / " data with  spaces "},
      {"a path of over 2000 bytes", longPath},
      {"a byte that is not UTF-8", tmp / "data\xff"},
      {"another byte that is not UTF-8", tmp / "data\xfe"},
      {"UTF-8 beyond ASCII", tmp / "donn\xc3\xa9" "es"},
  };
  std::vector<std::string> folders;
  for (const Case& c : cases) {
    testsupport::ScopedEnv dataHome("XDG_DATA_HOME", c.dataHome);
    std::filesystem::create_directories(c.dataHome + "/Quorvane");
    folders.push_back(temp + "/qvn-native-pack-0000000000000000000000000000000" + std::to_string(folders.size()));
    std::filesystem::create_directories(folders.back());
    EXPECT_TRUE(ClaimNativePackFolder(folders.back())) << c.what;  // and let go, as at a kill
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    testsupport::ScopedEnv dataHome("XDG_DATA_HOME", cases[i].dataHome);
    EXPECT_EQ(SweepEndedNativePackFolders(), 1) << cases[i].what;
    for (size_t j = 0; j < folders.size(); ++j) {
      EXPECT_EQ(std::filesystem::exists(folders[j]), j > i) << cases[i].what << ": " << folders[j];
    }
  }

  // An earlier run's mark named its data folder as text.
  const std::string dataFolder = tmp / "earlier";
  std::filesystem::create_directories(dataFolder + "/Quorvane");
  testsupport::ScopedEnv dataHome("XDG_DATA_HOME", dataFolder);
  const std::string earlier = temp + "/qvn-native-pack-00000000000000000000000000000009";
  std::filesystem::create_directories(earlier);
  std::ofstream(earlier + "/owner")
      << json{{"dataFolder", std::filesystem::canonical(dataFolder + "/Quorvane").string()}, {"pid", 1}}.dump();
  EXPECT_EQ(SweepEndedNativePackFolders(), 1);
  EXPECT_FALSE(std::filesystem::exists(earlier));
}

}  // namespace
