/*
 * Exercises the update subsystem: the store that turns a staged download into the active pack, the
 * RPC rows the page calls, the URL, descriptor and version helpers, and the check worker talking
 * to a local HTTPS server. OtaStoreTest points XDG_DATA_HOME at a temporary folder for each test,
 * so every store path starts empty. Tests stage bytes at the staging path, call FinalizeOtaUpdate,
 * SweepOtaLeftovers or ClearOtaUpdate, then inspect the active folder and the store root.
 * OtaRowsTest and OtaCheckTest build on that fixture; OtaCheckTest also runs one Python server per
 * suite, with certificates made by openssl, and steers it by rewriting a routes file. Most checks
 * compare exact stdout log lines, so changing a log message means changing these expectations.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <chrono>
#include <random>
#include <thread>

#include "app/update/ota_check.h"
#include "app/update/ota_store.h"
#include "base/strings.h"
#include "base/version.h"
#include "bridge/identity/installation_id.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/rpc_test_support.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Returns the 64-character lowercase hex digest. The store's logs and error texts print the hash
// in this form, and cases that need another letter case build it with Upper.
std::string Sha256Hex(const std::string& data) {
  uint8_t d[32];
  platform::Sha256(data.data(), data.size(), d);
  return HexLower(d, 32);
}

std::string Upper(std::string s) {
  // Each char is cast to unsigned char before toupper, because passing a negative char value is
  // undefined behaviour.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string ReadAll(const std::string& path) {
  std::string out;
  // The status ReadFile returns is not checked; callers only compare the text it left in out.
  platform::ReadFile(path, &out);
  return out;
}

void WriteText(const std::string& path, const std::string& text) {
  // Parent folders are created first, so callers can write deep into a store root that does not
  // exist yet, such as root/active.new-01/web.pack. The trunc mode replaces earlier content, which
  // is how Route and SetUp reset the routes file and the request log.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A "QVNPACK1" pack of one entry, index.html unless named otherwise, holding page.
std::string Pack(const std::string& page, const std::string& name = "index.html") {
  // Appends the low bytes bytes of v, lowest byte first (little-endian). For example, v=10 with
  // bytes=2 appends 0x0A then 0x00.
  auto le = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
  };
  const std::string mime = "text/html";
  std::string out = "QVNPACK1";
  le(out, 1, 4);  // format
  le(out, 0, 4);
  le(out, 1, 4);  // entries
  // The name and the mime type are each written as a 2-byte length followed by their bytes, with
  // no terminator.
  le(out, name.size(), 2);
  out += name;
  le(out, mime.size(), 2);
  out += mime;
  // The offset counts itself and the 8-byte size field after it, hence the added 16. For
  // index.html and text/html the header and table come to 8+12+2+10+2+9 = 43 bytes, so 59 is
  // written and the page starts at byte 59.
  le(out, out.size() + 16, 8);  // the data follows the table
  le(out, page.size(), 8);
  // The tests make packs the loader cannot use by cutting this string short, or by keeping only
  // its start.
  return out + page;
}

// Fixture that gives each test its own data folder, so all store paths (root, staging, active,
// meta) resolve inside a temporary directory and start empty.
class OtaStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment override is held in an optional, so it is set here and ended in TearDown
    // rather than at fixture construction.
    dataHome_.emplace("XDG_DATA_HOME", folder_.str());
    // Runs after XDG_DATA_HOME is redirected, so installation-id calls made later in the test,
    // such as LoadOrCreateInstallationId, see this test's folder.
    ResetInstallationIdForTesting();
  }
  // TearDown runs before the fixture's destructor, so the variable is restored while folder_ still
  // exists.
  void TearDown() override { dataHome_.reset(); }

  // Overwrites whatever was staged before; the store only ever sees the bytes of the latest call.
  void Stage(const std::string& bytes) { WriteText(GetOtaStagingPath(), bytes); }
  // The files of the active folder, sorted.
  std::vector<std::string> ActiveFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload turns a missing active folder into an empty list instead of an
    // exception. That is how the tests assert that nothing is active.
    for (auto& e : fs::directory_iterator(GetOtaActiveDir(), ec)) names.push_back(e.path().filename());
    // Directory iteration order is unspecified, so the names are sorted before they are compared
    // with fixed vectors.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Everything in the store's root but the active folder (leftovers would show here).
  std::vector<std::string> RootExtras() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(GetOtaRoot(), ec)) {
      // Only the name "active" is skipped. A kept staging.qvnpack or any set-aside folder shows up
      // here.
      if (e.path().filename() != "active") names.push_back(e.path().filename());
    }
    // The result is left unsorted; callers that compare several names sort it themselves.
    return names;
  }

  // Declared before dataHome_, so the folder is constructed before the environment points at it
  // and destroyed after the override ends.
  testsupport::TempFolder folder_{"qv-ota-"};
  std::optional<testsupport::ScopedEnv> dataHome_;
};

// Kind is matched without regard to letter case and stored in lower case ("Overlay" becomes
// overlay). The expected hash is matched without regard to case too (Upper(hash) passes). An
// unknown or empty kind is refused quietly and keeps the staging file. A wrong or short hash logs
// a failure and removes the staged file.
TEST_F(OtaStoreTest, FinaliseChecksKindAndHash) {
  const std::string pack = Pack("pack bytes v2");
  const std::string hash = Sha256Hex(pack);
  // stagingKept is read only when the finalise fails; a success always consumes the staging file.
  struct Case {
    std::string kind, expected;
    std::string error;          // "" = ok
    bool stagingKept;           // after a failure
  } cases[] = {
      {"Overlay", hash, "", false},
      {"FULL", Upper(hash), "", false},
      {"zip", hash, "unsupported OTA kind: zip", true},
      {"", hash, "unsupported OTA kind: ", true},
      {"full", std::string(64, '0'), "sha256 mismatch: expected " + std::string(64, '0') + " got " + hash, false},
      {"full", hash.substr(1), "sha256 mismatch: expected " + hash.substr(1) + " got " + hash, false},
  };
  for (const Case& c : cases) {
    // Clearing at the top of each case removes a staging file kept by the previous case and any
    // active pack. That is why a failure can demand an empty active folder.
    ClearOtaUpdate();
    Stage(pack);
    testing::internal::CaptureStdout();
    // stdout is captured around the single call, so log holds exactly the line or lines this
    // finalise printed.
    OtaStoreResult r = FinalizeOtaUpdate(c.expected, "2.0", c.kind);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.ok, c.error.empty()) << c.kind;
    EXPECT_EQ(r.error, c.error);
    // The staging file survives only a refused kind. Successes take it, and hash mismatches delete
    // it.
    EXPECT_EQ(platform::PathExists(GetOtaStagingPath()), !r.ok && c.stagingKept) << c.kind;
    if (r.ok) {
      EXPECT_EQ(ReadOtaMetaKind(), c.kind == "Overlay" ? "overlay" : "full");
      EXPECT_EQ(ReadOtaMetaVersion(), "2.0");
      EXPECT_EQ(log, "[ota] Finalize OK: version=2.0 kind=" + ReadOtaMetaKind() + " sha256=" + hash + "\n");
    } else {
      EXPECT_TRUE(ActiveFiles().empty());  // a failed finalise never makes anything active
      // Only hash failures are logged, so a refused kind expects an empty log; rfind(..., 0) == 0
      // is a starts-with test.
      EXPECT_EQ(log, c.error.rfind("sha256", 0) == 0 ? "[ota] Finalize FAILED: " + c.error + "\n" : "");
    }
    // After a refused kind the root also holds the kept staging.qvnpack; any other name would be a
    // leftover of the finalise.
    EXPECT_TRUE(RootExtras().empty() || RootExtras() == std::vector<std::string>{"staging.qvnpack"});
  }
  ClearOtaUpdate();
  // The store was just cleared, so there is nothing to hash and the error names the unreadable
  // staging file rather than a hash mismatch.
  OtaStoreResult missing = FinalizeOtaUpdate(hash, "2.0", "full");
  EXPECT_EQ(missing.error, "failed to hash staged file (missing or unreadable)");
}

// What the asset loader could not serve never replaces the active pack, however well its hash
// matches.
TEST_F(OtaStoreTest, FinaliseTakesOnlyPacksTheLoaderCanUse) {
  // A good full pack at version 1.0 is installed first, so every refused case can show the store
  // unchanged.
  const std::string good = Pack("the active page");
  Stage(good);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(FinalizeOtaUpdate(Sha256Hex(good), "1.0", "full").ok);
  // Ends the capture and drops the text. Each CaptureStdout must be paired with GetCapturedStdout
  // before the next capture starts.
  testing::internal::GetCapturedStdout();
  // Dropping the last byte leaves less data than the pack's size field declares.
  const std::string truncated = Pack("cut short").substr(0, Pack("cut short").size() - 1);
  // Every hash below matches its staged bytes, so the outcome comes from the pack check alone.
  // Pack("").substr(0, 20) keeps only the magic and the three 4-byte header fields. A full pack
  // must contain index.html, while an overlay may lack it.
  struct Case {
    const char* name;
    std::string bytes, kind;
    bool ok;
  } cases[] = {
      {"not a pack", std::string(4096, 'x'), "full", false},
      {"not a pack as overlay", std::string(4096, 'x'), "overlay", false},
      {"truncated", truncated, "full", false},
      {"truncated overlay", truncated, "Overlay", false},
      {"header alone", Pack("").substr(0, 20), "overlay", false},
      {"full pack without the start page", Pack("a", "app.js"), "full", false},
      {"overlay without the start page", Pack("a", "app.js"), "overlay", true},
  };
  for (const Case& c : cases) {
    Stage(c.bytes);
    testing::internal::CaptureStdout();
    // The hash is taken from the staged bytes themselves, so the hash check passes and the pack
    // check decides.
    OtaStoreResult r = FinalizeOtaUpdate(Sha256Hex(c.bytes), "2.0", c.kind);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.error;
    // Unlike a refused kind, a pack that fails the loader check is not left staged, and neither is
    // one that was accepted.
    EXPECT_FALSE(platform::PathExists(GetOtaStagingPath())) << c.name;
    EXPECT_TRUE(RootExtras().empty()) << c.name;
    // The accepted overlay replaced the active pack. The good full pack at 1.0 is restored so the
    // next case's unchanged-store checks hold.
    if (c.ok) {
      EXPECT_EQ(ReadOtaMetaVersion(), "2.0") << c.name;
      Stage(good);
      testing::internal::CaptureStdout();
      ASSERT_TRUE(FinalizeOtaUpdate(Sha256Hex(good), "1.0", "full").ok);
      testing::internal::GetCapturedStdout();
      continue;
    }
    // The error text names the kind in lower case, so "Overlay" is expected as "overlay".
    const std::string kind = c.kind == "Overlay" ? "overlay" : c.kind;
    EXPECT_EQ(r.error, "staged file is not a usable " + kind + " pack") << c.name;
    EXPECT_EQ(log, "[ota] Finalize FAILED: " + r.error + "\n") << c.name;
    // The store is as it was.
    EXPECT_EQ(ActiveFiles(), (std::vector<std::string>{"meta.json", "web.pack"})) << c.name;
    // The bytes of the active pack are compared, not just its presence, to prove the old pack was
    // not overwritten in place.
    EXPECT_EQ(ReadAll(GetOtaWebPackPath()), good) << c.name;
    EXPECT_EQ(ReadOtaMetaVersion(), "1.0") << c.name;
  }
}

// A full pack lives in web.pack and an overlay in ota.pack, and each finalise removes the other
// kind's file. ++n makes the packs "pack 1" to "pack 3" and the versions 3.1 to 3.3.
TEST_F(OtaStoreTest, FullAndOverlayReplaceEachOtherWithTheirMeta) {
  const std::string kinds[] = {"full", "overlay", "full"};
  int n = 0;
  for (const std::string& kind : kinds) {
    std::string pack = Pack("pack " + std::to_string(++n));
    Stage(pack);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(FinalizeOtaUpdate(Sha256Hex(pack), "3." + std::to_string(n), kind).ok);
    testing::internal::GetCapturedStdout();
    std::string file = kind == "full" ? "web.pack" : "ota.pack";
    EXPECT_EQ(ActiveFiles(), (std::vector<std::string>{"meta.json", file}));  // the other pack is gone
    EXPECT_EQ(ReadAll(GetOtaActiveDir() + "/" + file), pack);
    // Pins meta.json byte for byte: kind, sha256, version in that order, two-space indent, and no
    // newline after the closing brace.
    EXPECT_EQ(ReadAll(GetOtaMetaPath()), "{\n  \"kind\": \"" + kind + "\",\n  \"sha256\": \"" + Sha256Hex(pack) +
                                             "\",\n  \"version\": \"3." + std::to_string(n) + "\"\n}");
    // No temporary or set-aside folder may survive a successful swap.
    EXPECT_TRUE(RootExtras().empty());
  }
}

// Clear on an absent store succeeds. A clear after a finalise removes the whole root, including a
// freshly staged file. When the active folder holds a file the store did not write, Clear removes
// the store's files, keeps that folder and logs why.
TEST_F(OtaStoreTest, ClearRemovesTheStoreAndKeepsForeignFiles) {
  ClearOtaUpdate();  // nothing there: no failure
  Stage(Pack("p"));
  // The capture spans the finalise and the clear; their log is not checked here.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(FinalizeOtaUpdate(Sha256Hex(Pack("p")), "1", "full").ok);
  Stage(Pack("next"));
  ClearOtaUpdate();
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(platform::PathExists(GetOtaRoot()));

  Stage(Pack("p"));
  ASSERT_TRUE(FinalizeOtaUpdate(Sha256Hex(Pack("p")), "1", "full").ok);
  // A file the store did not write, placed beside its own pack and meta.
  WriteText(GetOtaActiveDir() + "/notes.txt", "mine");
  testing::internal::CaptureStdout();
  ClearOtaUpdate();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ota] kept " + GetOtaActiveDir() +
                                                        ": it holds files that are not the update store's\n"
                                                        "[ota] Clear done\n");
  // meta.json and web.pack are gone, and only the foreign file remains.
  EXPECT_EQ(ActiveFiles(), std::vector<std::string>{"notes.txt"});
}

// What the sweep finds set aside in the store's root: the store's own folders go, what is not the
// store's stays, nothing is deleted through a link, and an active pack that a cut-off swap left
// aside (with no active folder) goes back.
TEST_F(OtaStoreTest, SweepRemovesOnlyTheStoresOwnLeftovers) {
  // Builds one leftover of each sort by hand, since a real interrupted swap cannot be staged
  // reliably.
  const std::string root = GetOtaRoot();
  const std::string users = folder_ / "users-pack";
  WriteText(users + "/web.pack", "mine");
  WriteText(users + "/meta.json", "mine");
  // A half-built new active folder with a temporary meta file; the sweep removes it.
  WriteText(root + "/active.new-01/web.pack", Pack("new"));
  WriteText(root + "/active.new-01/meta.json.tmp-0123456789ab", "{}");
  // A cleared folder holding only the store's pack; the sweep removes it.
  WriteText(root + "/cleared-02/ota.pack", Pack("cleared"));
  // A cleared folder that also holds a foreign notes.txt; the sweep keeps it with that file
  // intact.
  WriteText(root + "/cleared-03/web.pack", Pack("kept"));
  WriteText(root + "/cleared-03/notes.txt", "mine");
  // A link named like a set-aside active folder. It stays in place, and the files behind it are
  // not touched.
  fs::create_symlink(users, root + "/active.old-04");
  // A set-aside active folder while no active folder exists. The sweep moves it back, so its meta
  // version 5 becomes current.
  WriteText(root + "/active.old-05/web.pack", Pack("in use"));
  WriteText(root + "/active.old-05/meta.json", "{\"version\": \"5\"}");
  testing::internal::CaptureStdout();
  SweepOtaLeftovers();
  testing::internal::GetCapturedStdout();
  std::vector<std::string> extras = RootExtras();
  // RootExtras returns names unsorted.
  std::sort(extras.begin(), extras.end());
  EXPECT_EQ(extras, (std::vector<std::string>{"active.old-04", "cleared-03"}));
  EXPECT_EQ(ReadAll(users + "/web.pack"), "mine");
  EXPECT_EQ(ReadAll(users + "/meta.json"), "mine");
  EXPECT_EQ(ReadAll(root + "/cleared-03/notes.txt"), "mine");
  EXPECT_EQ(ActiveFiles(), (std::vector<std::string>{"meta.json", "web.pack"}));
  EXPECT_EQ(ReadOtaMetaVersion(), "5");
}

// Two finalisers of the one staging file (the page's and another request) never share it: one
// takes the file, the other finds none, and the active pack is whole.
TEST_F(OtaStoreTest, ConcurrentFinalisesOfTheStagingFileTakeItOnce) {
  // A 1 MiB page makes hashing slow enough for the two threads to overlap. The two threads ask for
  // different kinds, so the meta's kind tells which one won.
  const std::string pack = Pack(std::string(1 << 20, 'p'));
  for (int round = 0; round < 10; ++round) {
    Stage(pack);
    OtaStoreResult a, b;
    testing::internal::CaptureStdout();
    std::thread first([&] { a = FinalizeOtaUpdate(Sha256Hex(pack), "5." + std::to_string(round), "full"); });
    std::thread second([&] { b = FinalizeOtaUpdate(Sha256Hex(pack), "5." + std::to_string(round), "overlay"); });
    first.join();
    second.join();
    testing::internal::GetCapturedStdout();
    // Exactly one finalise may succeed in every round.
    ASSERT_NE(a.ok, b.ok) << a.error << " / " << b.error;
    // The loser finds no staging file to hash, rather than a half-moved or half-read one.
    EXPECT_EQ((a.ok ? b : a).error, "failed to hash staged file (missing or unreadable)");
    std::string kind = ReadOtaMetaKind();
    EXPECT_EQ(kind, a.ok ? "full" : "overlay");
    EXPECT_EQ(ReadAll(GetOtaActiveDir() + (kind == "full" ? "/web.pack" : "/ota.pack")), pack);
    // Meta plus exactly one pack file, with nothing from the losing thread.
    EXPECT_EQ(ActiveFiles().size(), 2u);
  }
}

// A finalise killed at any moment leaves the old pack with its meta or the new one with its own.
TEST_F(OtaStoreTest, KilledFinaliseLeavesAMatchingPackAndMeta) {
  // Packs of 2 MiB each, so a finalise takes long enough for random kills to land at many
  // different points.
  const std::string oldPack = Pack(std::string(2 << 20, 'o'));
  const std::string newPack = Pack(std::string(2 << 20, 'n'));
  Stage(oldPack);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(FinalizeOtaUpdate(Sha256Hex(oldPack), "1.0", "full").ok);
  testing::internal::GetCapturedStdout();
  // How long one finalise takes here (fsync dominates), so the kills spread over all of it.
  auto finaliseInChild = [&](bool overlay) {
    // The finalise runs in a forked child so it can be killed with SIGKILL while the test process
    // survives.
    pid_t pid = fork();
    if (pid == 0) {
      (void)!freopen("/dev/null", "w", stdout);
      // The child's stdout goes to /dev/null, so its log cannot mix into output the parent is
      // capturing.
      FinalizeOtaUpdate(Sha256Hex(newPack), "2.0", overlay ? "overlay" : "full");
      // _exit skips atexit handlers and stdio flushing, so the forked copy of the test runner does
      // not run any of its shutdown work.
      _exit(0);
    }
    return pid;
  };
  // The clock starts before staging and forking, so the span also covers the work each round does
  // before the child starts.
  auto start = std::chrono::steady_clock::now();
  Stage(newPack);
  pid_t timed = finaliseInChild(false);
  ASSERT_GT(timed, 0);
  waitpid(timed, nullptr, 0);
  // The measured time is stretched by half. For example, 40000 µs measured gives delays of 0 to
  // 60000 µs, so some kills land after the child has finished.
  const int spanUs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() * 3 / 2);
  // Confirms the timed child completed a whole finalise before the old pack is restored.
  ASSERT_EQ(ReadOtaMetaVersion(), "2.0");
  Stage(oldPack);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(FinalizeOtaUpdate(Sha256Hex(oldPack), "1.0", "full").ok);
  testing::internal::GetCapturedStdout();

  // A fixed seed makes the sequence of kill delays repeat from run to run.
  std::mt19937 rng(42);
  int sawNew = 0, sawOld = 0;
  for (int round = 0; round < 40; ++round) {
    Stage(newPack);
    // Odd rounds finalise an overlay and even rounds a full pack, so swaps between the two files
    // are interrupted as well.
    const bool overlay = round % 2 == 1;
    pid_t pid = finaliseInChild(overlay);
    ASSERT_GT(pid, 0);
    // uniform_int_distribution includes both ends, so delays run from 0 to spanUs.
    usleep(std::uniform_int_distribution<int>(0, spanUs)(rng));
    // SIGKILL cannot be caught, so the child gets no chance to clean up what it started.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    std::string version = ReadOtaMetaVersion();
    std::string kind = ReadOtaMetaKind();
    // Any other version would mean the meta is partial or mixed, and the round's checks make no
    // sense, so the test stops.
    ASSERT_TRUE(version == "1.0" || version == "2.0") << round;
    // The pack file is chosen from the meta's kind, because an overlay is kept in ota.pack.
    const std::string file = GetOtaActiveDir() + (kind == "overlay" ? "/ota.pack" : "/web.pack");
    std::string pack = ReadAll(file);
    // The meta's recorded hash must match the pack that is actually there; a new pack beside old
    // meta, or the reverse, fails here.
    EXPECT_EQ(Sha256Hex(pack), ReadOtaMetaString(GetOtaMetaPath(), "sha256")) << round;
    EXPECT_EQ(pack, version == "2.0" ? newPack : oldPack) << round;
    // Exactly meta and one pack, with no second pack from a half-done swap between kinds.
    EXPECT_EQ(ActiveFiles().size(), 2u) << round;
    (version == "2.0" ? sawNew : sawOld)++;
    // Back to the old pack for the next round.
    if (version == "2.0") {
      Stage(oldPack);
      testing::internal::CaptureStdout();
      ASSERT_TRUE(FinalizeOtaUpdate(Sha256Hex(oldPack), "1.0", "full").ok);
      testing::internal::GetCapturedStdout();
    }
  }
  // Shows whether the kills covered both outcomes; the counts are printed for the reader and not
  // asserted.
  std::printf("rounds ending with the new pack: %d, with the old: %d\n", sawNew, sawOld);
  // The next finalise clears what the killed ones left.
  Stage(Pack("after"));
  testing::internal::CaptureStdout();
  // This finalise runs after all the killed ones, and the root must afterwards hold only the
  // active folder.
  ASSERT_TRUE(FinalizeOtaUpdate(Sha256Hex(Pack("after")), "3.0", "full").ok);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(RootExtras().empty());
}

// The page's route, through the rows the subsystem registers.
class OtaRowsTest : public OtaStoreTest {
 protected:
  // Builds a fresh route table for each call and invokes the registered handler for type. The
  // request id is ++n_, so the first call has id 1 and tests build the expected reply with n_.
  std::vector<std::string> Call(const std::string& type, const json& payload, size_t replies = 1) {
    RpcRouteTable routes;
    RegisterOtaRows(routes);
    json id = ++n_;
    RpcOutletPtr outlet = catcher_.Make();
    RpcRequest r{id, type, payload, outlet};
    testing::internal::CaptureStdout();
    (*routes.Find(type))(r);
    // The capture ends only after the replies are collected, so log_ covers the whole call.
    std::vector<std::string> got = catcher_.WaitFor(replies);
    log_ = testing::internal::GetCapturedStdout();
    return got;
  }
  // Shared across the calls of one test; each call takes the replies of its own request.
  CapturingOutlet catcher_;
  int n_ = 0;
  std::string log_;  // what the last call logged
};

// Each row has its own fixed error text when no data folder can be found; only the staging-path
// row is checked for a log line explaining why.
TEST_F(OtaRowsTest, WithoutADataFolderTheRowsAnswerTheirFixedTextsAndTheLogSaysWhy) {
  // With XDG_DATA_HOME given no value and HOME relative, neither source yields an absolute data
  // folder.
  testsupport::ScopedEnv noDataHome("XDG_DATA_HOME", std::nullopt);
  testsupport::ScopedEnv relativeHome("HOME", "home");
  std::vector<std::string> got = Call("getOtaStagingPath", json::object());
  EXPECT_EQ(got, std::vector<std::string>{MakeRpcReply(n_, "error", "could not resolve OTA staging path")});
  EXPECT_EQ(log_,
            "[ota] getOtaStagingPath: could not resolve the data folder ($XDG_DATA_HOME, else "
            "$HOME/.local/share): neither is set to an absolute path\n");
  // The finalise row fails the same way before it reads its payload, even though the payload is
  // valid.
  got = Call("finalizeOtaUpdate", {{"sha256", Sha256Hex(Pack("page pack"))}, {"version", "2"}});
  EXPECT_EQ(got, std::vector<std::string>{MakeRpcReply(n_, "error", "could not resolve %LOCALAPPDATA%")});
}

TEST_F(OtaRowsTest, PageRequests) {
  // Asked of the store directly before the row is called, so the row's reply can be compared with
  // it.
  std::string staging = GetOtaStagingPath();
  std::vector<std::string> got = Call("getOtaStagingPath", json::object());
  EXPECT_EQ(got, std::vector<std::string>{MakeRpcReply(n_, "data", {{"path", staging}})});
  // Answering the path request also creates the store root, so the page can write the staging file
  // straight away.
  EXPECT_TRUE(fs::is_directory(GetOtaRoot()));  // the page can write the file now

  // Checks the order of validation. Absent or empty sha256 or version comes first, then the types
  // of version and kind, then hashing the staged file, then the kind. The last case omits kind and
  // succeeds as a full pack.
  struct Case {
    json payload;
    std::string reply;  // error text, or "" for success
  } cases[] = {
      {json::object(), "sha256 and version are required"},
      {{{"sha256", "ab"}}, "sha256 and version are required"},
      {{{"version", "1"}, {"sha256", ""}}, "sha256 and version are required"},
      {{{"version", 1}, {"sha256", "ab"}}, "invalid parameter type: version"},
      {{{"version", "1"}, {"sha256", "ab"}, {"kind", false}}, "invalid parameter type: kind"},
      {{{"version", "1"}, {"sha256", "ab"}}, "failed to hash staged file (missing or unreadable)"},
      {{{"version", "1"}, {"sha256", Sha256Hex(Pack("page pack"))}, {"kind", "delta"}}, "unsupported OTA kind: delta"},
      {{{"version", "1"}, {"sha256", Sha256Hex(Pack("page pack"))}}, ""},  // kind defaults to full
  };
  for (const Case& c : cases) {
    Stage(Pack("page pack"));
    // For the "ab" cases the staging file is removed, so the hashing step fails instead of a hash
    // mismatch; the earlier cases show that parameter errors come first.
    if (c.payload.value("sha256", "") == "ab") fs::remove(GetOtaStagingPath());
    std::vector<std::string> got = Call("finalizeOtaUpdate", c.payload);
    // An empty reply means success, answered as data with success true; anything else is sent as
    // an error text.
    std::string want = c.reply.empty() ? MakeRpcReply(n_, "data", {{"success", true}}) : MakeRpcReply(n_, "error", c.reply);
    EXPECT_EQ(got, std::vector<std::string>{want}) << c.payload.dump();
  }
  // Only the last case succeeded, and it named no kind.
  EXPECT_EQ(ReadOtaMetaKind(), "full");
  got = Call("clearOtaUpdate", json::object());
  EXPECT_EQ(got, std::vector<std::string>{MakeRpcReply(n_, "data", {{"success", true}})});
  EXPECT_FALSE(platform::PathExists(GetOtaRoot()));
  // A second clear with no store left still answers success.
  got = Call("clearOtaUpdate", json::object());
  EXPECT_EQ(got, std::vector<std::string>{MakeRpcReply(n_, "data", {{"success", true}})});
}

// Relative paths resolve against base + "/api/v1/win/". A leading slash resolves from the host
// root, dot segments are collapsed, and ".." cannot climb above the root ("/../../x" gives base +
// "/x"). The scheme is matched in any case and written lower case; "//host" gets https. Any other
// scheme, an empty path, a space, a backslash, CR/LF, or a 4097-character path gives "" (refused).
TEST(OtaUrlTest, DownloadPathsResolveOnlyToHttps) {
  const std::string base = "https://u.example.invalid:8443";
  struct Case {
    std::string path, url;
  } cases[] = {
      {"packs/v2.qvnpack", base + "/api/v1/win/packs/v2.qvnpack"},
      {"/cdn/v2.qvnpack?x=1", base + "/cdn/v2.qvnpack?x=1"},
      {"https://cdn.example.invalid/p", "https://cdn.example.invalid/p"},
      {"HTTPS://cdn.example.invalid/p", "https://cdn.example.invalid/p"},
      {"../packs/v2.qvnpack", base + "/api/v1/packs/v2.qvnpack"},
      {"./a/../b/./v2.qvnpack", base + "/api/v1/win/b/v2.qvnpack"},
      {"/../../x", base + "/x"},
      {"?x=1", base + "/api/v1/win/?x=1"},
      {"packs/a%20b", base + "/api/v1/win/packs/a%20b"},
      {"//cdn.example.invalid/p", "https://cdn.example.invalid/p"},
      {"http://cdn.example.invalid/p", ""},
      {"ftp://cdn.example.invalid/p", ""},
      {"file:///etc/passwd", ""},
      {"", ""},
      {"a b", ""},
      {"a\\b", ""},
      {"p\r\nX-Injected: 1", ""},
      {std::string(4097, 'a'), ""},
  };
  // Each path is streamed on failure, so a failing case is named in the output.
  for (const Case& c : cases) EXPECT_EQ(MakeDownloadUrl(c.path, base), c.url) << c.path;

  // installId is added for the 16-character hex id, and left out both for a short id and for one
  // followed by extra characters.
  EXPECT_EQ(MakeManifestUrl(base, "1.2.3.4", "0123456789abcdef"),
            base + "/api/v1/win/manifest?native=1.2.3.4&installId=0123456789abcdef");
  EXPECT_EQ(MakeManifestUrl(base, "1", "short"), base + "/api/v1/win/manifest?native=1");
  EXPECT_EQ(MakeManifestUrl(base, "1", "0123456789abcdef&x=1"), base + "/api/v1/win/manifest?native=1");
}

// The store's version stands for what the host shows; without one, the executable's own does.
TEST(OtaPassTest, TheOfferIsComparedWithWhatTheHostShows) {
  // current is the stored version when there is one, and the executable's otherwise. newer
  // compares the offer with current by release base, so two versions that differ only after their
  // release base count as the same.
  struct Case {
    std::string latest, stored, native, current;
    bool newer;
  } cases[] = {
      {"9.0", "", "1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4", "", "1.2.3.4", "1.2.3.4", false},
      {"1.2.3.3", "", "1.2.3.4", "1.2.3.4", false},
      {"9.0", "9.0", "1.2.3.4", "9.0", false},
      {"9.1", "9.0", "1.2.3.4", "9.0", true},
      // The store's version is taken even when it is older than the executable's.
      {"1.0", "0.9", "1.2.3.4", "0.9", true},
      // A newer build date of the same release base is no newer pack.
      {"9.0.20250102", "9.0.20240101", "1.2.3.4", "9.0.20240101", false},
  };
  for (const Case& c : cases) {
    const OfferedVersion offer = CompareOfferedVersion(c.latest, c.stored, c.native);
    EXPECT_EQ(offer.current, c.current) << c.latest << " / " << c.stored;
    EXPECT_EQ(offer.newer, c.newer) << c.latest << " / " << c.stored;
  }
}

// Only a descriptor whose path resolves to https and whose token fits on one header line is
// fetched; the log names the kind as the store will take it.
TEST(OtaPassTest, TheDescriptorDecidesWhetherThePackIsFetched) {
  // Starts from a complete descriptor, and each case overrides members through json::update.
  const std::string base = "https://u.example.invalid";
  const json good = {{"downloadPath", "packs/9.qvnpack"}, {"token", "tok-123"}, {"sha256", std::string(64, 'a')},
                     {"version", "9.0"}, {"kind", "full"}};
  struct Case {
    const char* name;
    json members;
    std::string url;
    bool usable;
    // kindShown is "overlay" only for a kind equal to overlay in any letter case; "overlays" and
    // "" are shown as full, while d.kind keeps the raw text for the store.
    std::string kindShown;
  } cases[] = {
      {"full", json::object(), base + "/api/v1/win/packs/9.qvnpack", true, "full"},
      {"overlay in any case", {{"kind", "OverLay"}}, base + "/api/v1/win/packs/9.qvnpack", true, "overlay"},
      {"overlay with more", {{"kind", "overlays"}}, base + "/api/v1/win/packs/9.qvnpack", true, "full"},
      {"unknown kind", {{"kind", ""}}, base + "/api/v1/win/packs/9.qvnpack", true, "full"},
      {"http path", {{"downloadPath", "http://cdn.example.invalid/p"}}, "", false, "full"},
      {"token with a line feed", {{"token", "t\nX-Injected: 1"}}, base + "/api/v1/win/packs/9.qvnpack", false, "full"},
      {"token with a carriage return", {{"token", "t\r"}}, base + "/api/v1/win/packs/9.qvnpack", false, "full"},
  };
  for (const Case& c : cases) {
    json descriptor = good;
    descriptor.update(c.members);
    const DownloadDescriptor d = ReadDownloadDescriptor(descriptor, base);
    EXPECT_EQ(d.url, c.url) << c.name;
    EXPECT_EQ(d.usable, c.usable) << c.name;
    EXPECT_EQ(std::string(d.kindShown), c.kindShown) << c.name;
    EXPECT_EQ(d.kind, descriptor["kind"]) << c.name;  // the store reads the kind as sent
  }
  // Each of the five members is required as a string. Erasing one or setting it to a number makes
  // ReadDownloadDescriptor throw a json exception rather than fall back to a default.
  for (const char* member : {"downloadPath", "token", "sha256", "version", "kind"}) {
    json missing = good;
    missing.erase(member);
    EXPECT_THROW(ReadDownloadDescriptor(missing, base), json::exception) << member;
    json number = good;
    number[member] = 9;
    EXPECT_THROW(ReadDownloadDescriptor(number, base), json::exception) << member;
  }
}

// A throw-away CA, a server certificate for 127.0.0.1 signed by it, and a second CA that
// signed nothing; made with the openssl command line once for the suite.
struct TestPki {
  // Every file made below lives in this temporary folder, which the routes and request log of the
  // suite also use.
  testsupport::TempFolder folder{"qv-ota-pki-"};
  std::string ca, otherCa, cert, key;
  bool ok = false;

  TestPki() {
    std::string d = folder.str();
    ca = d + "/ca.pem";
    otherCa = d + "/other-ca.pem";
    cert = d + "/server.pem";
    key = d + "/server.key";
    WriteText(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    // P-256 EC keys, with -nodes so the keys are written unencrypted and the server can load them
    // without a passphrase.
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // Two self-signed CAs and a server CSR; only the first CA signs the CSR, so other-ca.pem
    // trusts nothing the server presents.
    std::string cmd =
        "cd " + d + " && openssl req -x509" + ec + " -subj /CN=qv-test-ca -days 1 -keyout ca.key -out ca.pem" +
        " && openssl req -x509" + ec + " -subj /CN=qv-other-ca -days 1 -keyout other.key -out other-ca.pem" +
        " && openssl req -new" + ec + " -subj /CN=127.0.0.1 -keyout server.key -out server.csr" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1" +
        " -extfile ext.cnf -out server.pem";
    // All output is discarded, and ok is true only if the whole && chain exits 0; SetUpTestSuite
    // asserts on it.
    ok = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
};

class OtaCheckTest : public OtaStoreTest {
 protected:
  // Suite-wide setup: the PKI and the server are made once and shared by every OtaCheckTest.
  static void SetUpTestSuite() {
    pki_ = new TestPki;
    // A failed ASSERT here ends the setup early, and the suite's tests are then reported as
    // failed.
    ASSERT_TRUE(pki_->ok);
    routes_ = pki_->folder / "routes.json";
    requests_ = pki_->folder / "requests.log";
    // Starts the server with an empty route set; each test writes its own routes.
    WriteText(routes_, "{}");
    platform::process::SpawnOptions o;
    // The server script is passed the server certificate, its key, the routes file and the request
    // log, in that order.
    o.argv = {"/usr/bin/python3", std::string(QV_TEST_FIXTURES) + "/../app/ota/update_server.py", pki_->cert,
              pki_->key, routes_, requests_};
    o.env = platform::process::CurrentEnvironment();
    // stdout is piped so the port the server prints can be read.
    o.stdoutMode = platform::process::Stream::Pipe;
    auto spawned = platform::process::Spawn(o);
    ASSERT_TRUE(spawned.child) << spawned.what;
    // Ownership moves from the spawn result into the raw static pointer, which TearDownTestSuite
    // deletes.
    server_ = spawned.child.release();
    // The first line is the port; a server that fails ends the pipe instead.
    std::string line;
    char c;
    while (read(server_->stdoutRead().get(), &c, 1) == 1 && c != '\n') line += c;
    // atoi returns 0 for empty or non-numeric text, so a server that closed its pipe without a
    // port fails the next assertion.
    port_ = std::atoi(line.c_str());
    ASSERT_GT(port_, 0) << "update server did not start";
  }
  static void TearDownTestSuite() {
    // The server handle is deleted before the PKI, whose folder holds the files the server was
    // started with.
    delete server_;
    server_ = nullptr;
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    // The base fixture runs first, so the data folder is redirected before any check runs.
    OtaStoreTest::SetUp();
    // The request log is emptied for each test, so Requests() sees only this test's requests.
    WriteText(requests_, "");
    // Every test starts against the local server with the suite's CA; a test may change config_
    // afterwards.
    config_.baseUrl = "https://127.0.0.1:" + std::to_string(port_);
    config_.caFile = pki_->ca;
  }
  std::string Base() const { return config_.baseUrl; }

  // The server was given this file's path at start; each call replaces its whole content.
  void Route(const json& routes) { WriteText(routes_, routes.dump()); }
  // A server offering version 9.0 as a pack with the given bytes and descriptor members.
  json Offer(const std::string& pack, json descriptor = json::object()) {
    // The offered pack is written under the test's own folder, and the pack route serves that
    // file.
    std::string packFile = folder_ / "offered.pack";
    WriteText(packFile, pack);
    json d = {{"downloadPath", "packs/9.qvnpack"}, {"token", "tok-123"}, {"sha256", Sha256Hex(pack)},
              {"version", "9.0"}, {"kind", "full"}};
    // update replaces members one by one, so {"token", nullptr} leaves a null token rather than no
    // token.
    d.update(descriptor);
    return {{"/api/v1/win/manifest", {{"body", R"({"version":"9.0"})"}}},
            {"/api/v1/win/download", {{"body", d.dump()}}},
            {"/api/v1/win/packs/9.qvnpack", {{"bodyFile", packFile}}}};
  }
  // Runs one check; the log it wrote, and whether it asked for a reload.
  std::string Check(bool* applied = nullptr) {
    // Runs one check synchronously. applied is set to true only if the worker called the reload
    // callback.
    bool reloaded = false;
    testing::internal::CaptureStdout();
    OtaCheckWorker(http_, config_, [&] { reloaded = true; });
    if (applied) *applied = reloaded;
    return testing::internal::GetCapturedStdout();
  }
  // The server writes one JSON object per request, one per line, in the order the requests
  // arrived.
  std::vector<json> Requests() const {
    std::vector<json> out;
    std::ifstream in(requests_);
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }
  // Download and finalising work folders are both prefixed, so either prefix in the root is a
  // leftover.
  bool NoDownloadLeft() const {
    for (const std::string& name : RootExtras()) {
      if (name.rfind("download-", 0) == 0 || name.rfind("finalizing-", 0) == 0) return false;
    }
    return true;
  }

  // Static because they are shared by every test of the suite and set up once.
  static TestPki* pki_;
  static std::string routes_, requests_;
  static platform::process::Child* server_;
  static int port_;
  // A fresh HTTP provider and config for each test.
  platform::HttpEngineProvider http_;
  OtaServerConfig config_;
};
TestPki* OtaCheckTest::pki_ = nullptr;
std::string OtaCheckTest::routes_, OtaCheckTest::requests_;
platform::process::Child* OtaCheckTest::server_ = nullptr;
int OtaCheckTest::port_ = 0;

// Walks a whole pass: manifest, descriptor, then the bundle fetched with the token, finalised as
// an overlay, and a reload requested.
TEST_F(OtaCheckTest, NewPackIsDownloadedWithTheTokenAndApplied) {
  const std::string pack = Pack("the new web pack");
  Route(Offer(pack, {{"kind", "Overlay"}}));
  bool applied = false;
  // Check overwrites applied, so its starting value does not matter here.
  std::string log = Check(&applied);
  EXPECT_TRUE(applied) << log;
  EXPECT_EQ(ReadOtaMetaVersion(), "9.0");
  EXPECT_EQ(ReadOtaMetaKind(), "overlay");
  EXPECT_EQ(ReadAll(GetOtaOverlayPackPath()), pack);
  EXPECT_TRUE(NoDownloadLeft());
  const std::string v = GetExeProductVersion();
  const std::string install = LoadOrCreateInstallationId();
  const std::string bundleUrl = Base() + "/api/v1/win/packs/9.qvnpack";
  // bytes=17 is the length of the manifest body {"version":"9.0"}: 1 + 9 + 1 + 5 + 1.
  std::string expected =
      "[ota-native] HTTP GET " + MakeManifestUrl(Base(), v, install) + "\n" +
      "[ota-native] HTTP response status=200\n[ota-native] HTTP complete bytes=17\n" +
      "[ota-native] version current=" + v + " (base=" + v + ") latest=9.0 (base=9.0)\n" +
      "[ota-native] HTTP GET " + Base() + "/api/v1/win/download?native=" + v + "&version=9.0&installId=" + install +
      "\n";
  // The start of the log is pinned exactly; the later block is searched for, since lines between
  // the two are not pinned.
  EXPECT_EQ(log.substr(0, expected.size()), expected);
  EXPECT_NE(log.find("[ota-native] downloading version=9.0 kind=overlay\n[ota-native] HTTP GET " + bundleUrl +
                     "\n[ota-native] HTTP response status=200\n[ota-native] HTTP complete bytes=" +
                     std::to_string(pack.size()) + "\n[ota] Finalize OK: version=9.0 kind=overlay sha256=" +
                     Sha256Hex(pack) + "\n[ota-native] applied; requesting native WebView reload\n"),
            std::string::npos)
      << log;

  std::vector<json> requests = Requests();
  // Three requests in order: manifest, descriptor, bundle. Only the bundle request carries the
  // bearer token.
  ASSERT_EQ(requests.size(), 3u);
  // Every request carries the same fixed user agent.
  for (const json& r : requests) EXPECT_EQ(r["userAgent"], "Quorvane/OTA");
  EXPECT_TRUE(requests[0]["authorization"].is_null());
  EXPECT_TRUE(requests[1]["authorization"].is_null());
  EXPECT_EQ(requests[2]["authorization"], "Bearer tok-123");

  // The same version again: the store's meta now names it, so nothing is downloaded.
  log = Check(&applied);
  // The stored version now equals the offer, so the pass stops before asking for the descriptor.
  EXPECT_FALSE(applied);
  EXPECT_NE(log.find("[ota-native] version current=9.0 (base=9.0) latest=9.0 (base=9.0)\n"
                     "[ota-native] up to date (same or older release base)\n"),
            std::string::npos)
      << log;
}

TEST_F(OtaCheckTest, ManifestFailuresEndThePass) {
  // Longer than the 1000 characters the log keeps of an error body.
  const std::string longBody(1500, 'b');
  const std::string v = GetExeProductVersion();
  struct Case {
    json manifest;
    std::string line;
  } cases[] = {
      {{{"status", 304}}, "[ota-native] manifest failed: HTTP 304 body=\n"},
      {{{"status", 500}, {"body", longBody}}, "[ota-native] manifest failed: HTTP 500 body=" + longBody.substr(0, 1000) + "\n"},
      {{{"body", R"({"latest":"9.0"})"}}, "[ota-native] exception: "},
      {{{"body", R"({"version":9})"}}, "[ota-native] exception: "},
      {{{"body", "not json"}}, "[ota-native] exception: "},
      // A hostile server's answers cost a bounded read: a JSON answer beyond its limit ends the
      // transfer, and of an error answer only the start is read.
      {{{"bodyBytes", 600 << 20}}, "[ota-native] manifest failed: response too large\n"},
      {{{"status", 500}, {"bodyBytes", 600 << 20}},
       "[ota-native] manifest failed: HTTP 500 body=" + std::string(1000, 'x') + "\n"},
      // No meta.json: the executable's own version is the current one.
      {{{"body", R"({"version":"0.0.1"})"}},
       "[ota-native] version current=" + v + " (base=" + v + ") latest=0.0.1 (base=0.0.1)\n"
       "[ota-native] up to date (same or older release base)\n"},
  };
  for (const Case& c : cases) {
    Route({{"/api/v1/win/manifest", c.manifest}});
    // applied starts true to prove that Check writes false when no reload is requested.
    bool applied = true;
    std::string log = Check(&applied);
    EXPECT_FALSE(applied);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // No case may go on to request the descriptor.
    EXPECT_EQ(log.find("HTTP GET " + Base() + "/api/v1/win/download"), std::string::npos) << log;
  }
}

TEST_F(OtaCheckTest, BadDownloadsNeverBecomeActive) {
  // Each case takes this good offer and breaks a single route or descriptor member.
  const std::string pack = Pack("bytes the server sends");
  struct Case {
    const char* name;
    json routes;
    std::string line;
  } cases[] = {
      {"wrong hash", Offer(pack, {{"sha256", std::string(64, 'a')}}),
       "[ota-native] finalize failed: sha256 mismatch: expected " + std::string(64, 'a') + " got " + Sha256Hex(pack)},
      {"http download", Offer(pack, {{"downloadPath", "http://127.0.0.1:" + std::to_string(port_) + "/p"}}),
       "[ota-native] invalid downloadPath\n"},
      {"bundle 403", [&] {
         // The manifest and descriptor stay good, and only the bundle route is replaced.
         json r = Offer(pack);
         r["/api/v1/win/packs/9.qvnpack"] = {{"status", 403}, {"body", "denied"}};
         return r;
       }(),
       "[ota-native] bundle failed: HTTP 403 body=denied\n"},
      {"redirect to http", [&] {
         json r = Offer(pack);
         r["/api/v1/win/packs/9.qvnpack"] = {{"status", 302},
                                             {"location", "http://127.0.0.1:" + std::to_string(port_) + "/plain"}};
         return r;
       }(),
       "[ota-native] bundle failed: "},
      {"oversized", [&] {
         json r = Offer(pack);
         r["/api/v1/win/packs/9.qvnpack"] = {{"bodyBytes", 3 << 20}};
         return r;
       }(),
       "[ota-native] bundle failed: response too large\n"},
      {"descriptor without token", Offer(pack, {{"token", nullptr}}), "[ota-native] exception: "},
      {"descriptor too large", [&] {
         json r = Offer(pack);
         r["/api/v1/win/download"] = {{"bodyBytes", 1 << 20}};
         return r;
       }(),
       "[ota-native] descriptor failed: response too large\n"},
      {"bundle 500 without end", [&] {
         json r = Offer(pack);
         r["/api/v1/win/packs/9.qvnpack"] = {{"status", 500}, {"bodyBytes", 600 << 20}};
         return r;
       }(),
       "[ota-native] bundle failed: HTTP 500 body=" + std::string(1000, 'x') + "\n"},
      {"bundle dripping past the deadline", [&] {
         json r = Offer(pack);
         r["/api/v1/win/packs/9.qvnpack"] = {{"bodyBytes", 1000}, {"drip", {2, 0.2}}};
         return r;
       }(),
       "[ota-native] bundle failed: Timeout was reached (curl 28)\n"},
  };
  // A 1 MiB download limit and a 1500 ms pack deadline hold for every case. The 3 MiB bundle
  // exceeds the limit, the dripping bundle outlasts the deadline, and a 1 MiB descriptor exceeds
  // its own limit.
  config_.maxDownloadBytes = 1 << 20;
  config_.packDeadlineMs = 1500;
  for (const Case& c : cases) {
    Route(c.routes);
    // Emptied for each case, so the token check looks only at this case's requests.
    WriteText(requests_, "");
    bool applied = true;
    std::string log = Check(&applied);
    EXPECT_FALSE(applied) << c.name;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(log.find("Finalize OK"), std::string::npos) << c.name;
    // Nothing is ever made active, and no download or finalising folder remains.
    EXPECT_TRUE(ActiveFiles().empty()) << c.name;
    EXPECT_TRUE(NoDownloadLeft()) << c.name;
    // The token never went anywhere but the https bundle request.
    for (const json& r : Requests()) {
      // Only the https bundle request may carry the token; a redirect, the manifest and the
      // descriptor never do.
      if (r["path"] != "/api/v1/win/packs/9.qvnpack") {
        EXPECT_TRUE(r["authorization"].is_null()) << c.name;
      }
    }
  }
}

// A refused download leaves meta.json as it was, so the next check fetches the same version again.
TEST_F(OtaCheckTest, RefusedPackIsFetchedAgainByTheNextCheck) {
  // The hash matches these bytes, so the store refuses them only because they are not a pack.
  Route(Offer("{\"not\": \"a pack\"}"));
  bool applied = true;
  std::string log = Check(&applied);
  EXPECT_FALSE(applied);
  EXPECT_NE(log.find("[ota-native] finalize failed: staged file is not a usable full pack\n"), std::string::npos) << log;
  EXPECT_TRUE(ActiveFiles().empty());

  // Same version 9.0 as the refused offer; the meta was never written, so the pass downloads it
  // again.
  const std::string good = Pack("version 9.0, whole");
  Route(Offer(good));
  log = Check(&applied);
  EXPECT_TRUE(applied) << log;
  EXPECT_EQ(ReadOtaMetaVersion(), "9.0");
  EXPECT_EQ(ReadAll(GetOtaWebPackPath()), good);
}

// Every value of a request URL is percent-encoded; what the server parses is what it was sent.
TEST_F(OtaCheckTest, QueryValuesArePercentEncoded) {
  // The offered version contains a space, an ampersand and a hash sign, each of which would split
  // or cut the query if sent raw.
  Route({{"/api/v1/win/manifest", {{"body", R"({"version":"9.0 &x=1#y"})"}}}});
  Check();
  std::vector<json> requests = Requests();
  // Manifest and descriptor requests only; the routes offer no descriptor, so no pack is
  // requested.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/api/v1/win/download");
  // Hex digits in either case mean the same byte.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Lowering both sides lets %3D and %3d match. The expected query shows the version arriving as
  // one value.
  EXPECT_EQ(lower(requests[1]["query"]), "native=" + GetExeProductVersion() + "&version=9.0%20%26x%3d1%23y&installid=" +
                                             LoadOrCreateInstallationId());
}

TEST_F(OtaCheckTest, ServerOfAnotherCaIsRefused) {
  Route(Offer(Pack("p")));
  // The server's certificate is not signed by this CA, so the TLS handshake fails and no request
  // reaches the server's log.
  config_.caFile = pki_->otherCa;
  std::string log = Check();
  EXPECT_NE(log.find("[ota-native] manifest failed: "), std::string::npos) << log;
  EXPECT_EQ(log.find("HTTP response status"), std::string::npos) << log;
  EXPECT_TRUE(Requests().empty());
  // And an http base URL is refused before anything is sent.
  config_.caFile = pki_->ca;
  // An http base is refused by the worker itself, before any connection is made.
  config_.baseUrl = "http://127.0.0.1:" + std::to_string(port_);
  log = Check();
  EXPECT_NE(log.find("[ota-native] manifest failed: refused: not an https URL\n"), std::string::npos) << log;
}

// The test setting's CA is trusted besides the build's own; it never makes a bad server pass.
TEST_F(OtaCheckTest, AddedCaIsTrustedBesidesTheBuildsOwn) {
  // An older offer makes each successful pass end as up to date after one request.
  Route({{"/api/v1/win/manifest", {{"body", R"({"version":"0.0.1"})"}}}});
  struct Case {
    std::string caFile, extraCaFile;
    bool reached;
  } cases[] = {
      {pki_->otherCa, pki_->ca, true},        // added to a build that trusts only another CA
      {"", pki_->ca, true},                   // added to the system's store
      {pki_->otherCa, pki_->otherCa, false},  // nothing trusts the server's CA
      {"", pki_->otherCa, false},
      {pki_->ca, (pki_->folder / "missing.pem"), false},  // an unreadable file fails the request
  };
  // caFile stands for the build's trust and extraCaFile for the test setting's. The pass goes
  // through only when one of them holds the CA that signed the server, and a CA file that does not
  // exist fails the request.
  for (const Case& c : cases) {
    config_.caFile = c.caFile;
    config_.extraCaFile = c.extraCaFile;
    WriteText(requests_, "");
    std::string log = Check();
    EXPECT_EQ(log.find("[ota-native] up to date") != std::string::npos, c.reached) << c.caFile << " + " << c.extraCaFile << "\n" << log;
    // One request when the server was reached; none when the TLS setup failed.
    EXPECT_EQ(Requests().size(), c.reached ? 1u : 0u) << log;
  }
}

TEST(OtaTestSettingTest, TakesOnlyHttpsOnALoopbackHostWithAPort) {
  OtaServerConfig build;
  build.baseUrl = "https://updates.example.invalid";
  build.caFile = "/build/ca.pem";
  struct Case {
    const char* server;
    const char* ca;
    std::string baseUrl, extraCa, log;
  } cases[] = {
      {nullptr, "/t/ca.pem", build.baseUrl, "", ""},  // a CA alone changes nothing
      {"", "/t/ca.pem", build.baseUrl, "", ""},
      {"https://127.0.0.1:8443", "/t/ca.pem", "https://127.0.0.1:8443", "/t/ca.pem",
       "[ota-native] test update server https://127.0.0.1:8443 (added CA: /t/ca.pem)\n"},
      {"https://[::1]:1", nullptr, "https://[::1]:1", "", "[ota-native] test update server https://[::1]:1 (added CA: none)\n"},
      {"https://localhost:65535", "", "https://localhost:65535", "",
       "[ota-native] test update server https://localhost:65535 (added CA: none)\n"},
      {"http://127.0.0.1:8443", "/t/ca.pem", build.baseUrl, "", "ignored"},
      {"HTTP://127.0.0.1:8443", "/t/ca.pem", build.baseUrl, "", "ignored"},
      {"https://updates.example.com:443", "/t/ca.pem", build.baseUrl, "", "ignored"},
      {"https://127.0.0.1.example.com:443", "/t/ca.pem", build.baseUrl, "", "ignored"},
      {"https://localhost@evil.example:443", "/t/ca.pem", build.baseUrl, "", "ignored"},
      {"https://127.0.0.1", "/t/ca.pem", build.baseUrl, "", "ignored"},
      {"https://127.0.0.1:", "/t/ca.pem", build.baseUrl, "", "ignored"},
      {"https://127.0.0.1:0", "/t/ca.pem", build.baseUrl, "", "ignored"},
      {"https://127.0.0.1:65536", "/t/ca.pem", build.baseUrl, "", "ignored"},
      {"https://127.0.0.1:8443/path", "/t/ca.pem", build.baseUrl, "", "ignored"},
      {"https://127.0.0.1:8443#x", "/t/ca.pem", build.baseUrl, "", "ignored"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    OtaServerConfig got = ApplyOtaTestSettings(build, c.server, c.ca);
    std::string log = testing::internal::GetCapturedStdout();
    // A null server pointer is named "(unset)" in failure messages.
    const std::string name = c.server ? c.server : "(unset)";
    EXPECT_EQ(got.baseUrl, c.baseUrl) << name;
    EXPECT_EQ(got.caFile, build.caFile) << name;  // the build's own trust stays
    EXPECT_EQ(got.extraCaFile, c.extraCa) << name;
    if (c.log == "ignored") {
      EXPECT_EQ(log, "[ota-native] QVN_UPDATE_TEST_SERVER ignored: only https://<loopback host>:<port> is taken\n")
          << name;
    } else {
      EXPECT_EQ(log, c.log) << name;
    }
  }
}

// The test deadline only shortens, and only beside a test server that was taken.
TEST(OtaTestSettingTest, DeadlineOnlyShortensAndOnlyWithATestServer) {
  // Uses a default-built config, whose deadlines are the baseline that every ignored case must
  // keep.
  const OtaServerConfig build;
  const char* server = "https://127.0.0.1:8443";
  const std::string taken = "[ota-native] test update server https://127.0.0.1:8443 (added CA: none)\n";
  const std::string ignored = "[ota-native] QVN_UPDATE_TEST_DEADLINE ignored: only 1 to 600 seconds are taken\n";
  struct Case {
    const char* server;
    const char* deadline;
    long jsonMs, packMs;
    std::string log;
  } cases[] = {
      {server, "3", 3000, 3000, taken + "[ota-native] test update deadline 3 s\n"},
      {server, "600", build.jsonDeadlineMs, 600000, taken + "[ota-native] test update deadline 600 s\n"},
      {server, nullptr, build.jsonDeadlineMs, build.packDeadlineMs, taken},
      {server, "0", build.jsonDeadlineMs, build.packDeadlineMs, taken + ignored},
      {server, "601", build.jsonDeadlineMs, build.packDeadlineMs, taken + ignored},
      {server, "-1", build.jsonDeadlineMs, build.packDeadlineMs, taken + ignored},
      {server, "1e3", build.jsonDeadlineMs, build.packDeadlineMs, taken + ignored},
      {"https://updates.example.com:443", "3", build.jsonDeadlineMs, build.packDeadlineMs,
       "[ota-native] QVN_UPDATE_TEST_SERVER ignored: only https://<loopback host>:<port> is taken\n"},
      {nullptr, "3", build.jsonDeadlineMs, build.packDeadlineMs, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    // No CA is passed, so the taken-server line always reports "added CA: none".
    OtaServerConfig got = ApplyOtaTestSettings(build, c.server, nullptr, c.deadline);
    std::string log = testing::internal::GetCapturedStdout();
    const std::string name = std::string(c.server ? c.server : "(unset)") + " " + (c.deadline ? c.deadline : "(unset)");
    EXPECT_EQ(got.jsonDeadlineMs, c.jsonMs) << name;
    EXPECT_EQ(got.packDeadlineMs, c.packMs) << name;
    EXPECT_EQ(log, c.log) << name;
  }
}

}  // namespace
