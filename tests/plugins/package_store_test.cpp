/*
 * Exercises the plugin package store through its public calls: staging a signed JSON payload,
 * storing a raw zip, finding a stored version by its zip hash, checking a stored tree for
 * tampering, removing a plugin and sweeping the store at start. Each case builds packages with the
 * support helpers (BaseManifest, PackageZip, SignFor, StagePayload) under Root() and reads the
 * folder back to compare files, modes and the versions.json list. StoreChangeTest stages two
 * versions and keeps a snapshot and a copy of them. Each step of a later change can then be failed
 * through the step hook, or cut off in a forked child, and the result compared with the kept
 * state.
 */
#include "plugins/package_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>

#include "package_test_support.h"
#include "plugins/store_change.h"

namespace {

using nlohmann::json;
using namespace packagetest;
namespace fs = std::filesystem;

// Staging takes the payload as JSON text and returns an empty string on success, otherwise the
// exact refusal text the cases compare against.
std::string Stage(const json& payload) { return StagePluginPackage(payload.dump()); }

// The list is a JSON array of version strings; parse throws when the file is missing or
// unreadable, which fails the calling test.
json VersionsOf(const std::string& pluginFolder) { return json::parse(ReadAll(pluginFolder + "/versions.json")); }

TEST_F(StoreTest, GenuinePackageIsStoredFoundAndStagedAgainIdempotently) {
  const json manifest = BaseManifest();
  // The backslash entry is read back under a forward slash, and the "doc/" folder entry yields a
  // folder but no listed file.
  const std::string zip = PackageZip(manifest, {{"bin/tool", "#!/bin/sh\n"}, {"dir\\file.txt", "x"}, {"doc/", ""}});
  const json payload = StagePayload(SignFor(manifest, zip), zip);
  ASSERT_EQ(Stage(payload), "");

  const std::string folder = Root() + "/demo.plugin";
  EXPECT_EQ(ReadAll(folder + "/1.0.0/dir/file.txt"), "x");
  EXPECT_EQ(ReadAll(folder + "/1.0.0.zip"), zip);
  EXPECT_EQ(VersionsOf(folder), json({"1.0.0"}));
  EXPECT_EQ(json::parse(ReadAll(folder + "/1.0.0.signature.json")), payload["signedManifest"]);
  const json files = json::parse(ReadAll(folder + "/1.0.0.files.json"));
  EXPECT_EQ(files["files"]["dir/file.txt"], Sha256Hex("x"));
  EXPECT_EQ(files["files"].size(), 3u);
  // The signed launch program is runnable; other files are not.
  struct stat st;
  ASSERT_EQ(::stat((folder + "/1.0.0/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((folder + "/1.0.0/plugin.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);

  InstalledPackage found;
  // Lookup is by plugin id and the SHA-256 of the stored zip; a nullptr out pointer only asks
  // whether a match exists, and 64 'a's matches nothing.
  ASSERT_TRUE(FindInstalledPackage("demo.plugin", Sha256Hex(zip), &found));
  EXPECT_EQ(found.version, "1.0.0");
  EXPECT_EQ(found.directory, folder + "/1.0.0");
  EXPECT_EQ(CheckPackageIntact(found), "");
  EXPECT_FALSE(FindInstalledPackage("demo.plugin", std::string(64, 'a'), nullptr));

  // Staged again: the tree is intact, so it is kept as it is (a marker file would go otherwise).
  const auto before = fs::last_write_time(folder + "/1.0.0/dir/file.txt");
  ASSERT_EQ(Stage(payload), "");
  EXPECT_EQ(fs::last_write_time(folder + "/1.0.0/dir/file.txt"), before);
  EXPECT_EQ(VersionsOf(folder), json({"1.0.0"}));
}

TEST_F(StoreTest, EveryStagingFailureText) {
  const json manifest = BaseManifest();
  const std::string zip = PackageZip(manifest);
  const json good = StagePayload(SignFor(manifest, zip), zip);
  // Replaces one top-level key of the good payload, leaving its signature as it was.
  auto with = [&](const char* key, json value) {
    json p = good;
    p[key] = value;
    return p;
  };
  // Builds and properly signs a fresh zip, so only its content or manifest is at fault; the
  // default content is one bin/tool file.
  auto signedAs = [&](json m, const std::vector<ZipItem>& files = {{"bin/tool", "x"}}) {
    const std::string z = PackageZip(m, files);
    return StagePayload(SignFor(m, z), z);
  };
  json tampered = good;
  {
    std::string z = zip;
    // One bit flipped in the middle, with the hash recomputed so the hash check passes and the
    // signature check is what refuses it.
    z[z.size() / 2] ^= 1;
    tampered["zipBase64"] = Base64Encode(reinterpret_cast<const uint8_t*>(z.data()), z.size());
    tampered["packageSha256"] = Sha256Hex(z);
  }
  json urlSafe = good;
  {
    std::string s = good["signedManifest"]["signature"];
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    urlSafe["signedManifest"]["signature"] = s;  // 64 bytes: ends in "=="
  }
  json extraKey = good;
  extraKey["signedManifest"]["extra"] = 1;
  json noManifest = good;
  noManifest.erase("signedManifest");
  json describedOtherwise = BaseManifest();
  describedOtherwise["description"] = "else";
  json mismatch = good;
  {
    const std::string z = PackageZip(describedOtherwise);
    // The signature covers `manifest`, but the zip's plugin.json carries the other description, so
    // the two manifests differ.
    mismatch = StagePayload(SignFor(manifest, z), z);
  }
  json wasm = BaseManifest();
  wasm["runtime"] = "wasm";
  json windowsOnly = BaseManifest();
  windowsOnly["platforms"] = {"windows"};

  // The id, hash and version field checks and a payload that is not an object all report "package
  // hash mismatch", while the same bad entries that StorePluginPackage calls "path rejected"
  // report "package manifest invalid" here.
  struct Case {
    const char* what;
    json payload;
    std::string error;
  } cases[] = {
      {"upper-case id", with("pluginId", "Demo.plugin"), "package hash mismatch"},
      {"bad hash", with("packageSha256", "ABC"), "package hash mismatch"},
      {"version rule", with("version", "1.0/0"), "package hash mismatch"},
      {"base64 length", with("zipBase64", "QUJ"), "package zip invalid"},
      {"no signed manifest", noManifest, "package signature missing"},
      {"tampered byte", tampered, "package signature invalid"},
      {"extra manifest key", extraKey, "package signature invalid"},
      {"manifest mismatch", mismatch, "package manifest mismatch"},
      {"unsafe entry", signedAs(manifest, {{"../x", "1"}}), "package manifest invalid"},
      {"symlink entry", signedAs(manifest, {{"link", "/etc/passwd", true}}), "package manifest invalid"},
      {"case duplicates", signedAs(manifest, {{"Data/A.bin", "1"}, {"data/a.bin", "2"}}), "package manifest invalid"},
      {"zip bomb", signedAs(manifest, {{"bomb", "tiny", false, true, 0xFFFFFFF0LL}}), "package manifest invalid"},
      {"runtime", signedAs(wasm), "package runtime rejected"},
      {"signed platforms", signedAs(windowsOnly), "platform rejected"},
      {"payload platform", with("platform", "windows"), "platform rejected"},
      {"payload not JSON object", json::array(), "package hash mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(Stage(c.payload), c.error) << c.what;
  // JSON that does not parse is refused as a bad signature, unlike the array case, which parses
  // but is no object.
  EXPECT_EQ(StagePluginPackage(std::string("{")), "package signature invalid");
  EXPECT_FALSE(fs::exists(Root() + "/demo.plugin"));

  EXPECT_EQ(Stage(urlSafe), "") << "URL-safe signature with padding";
  EXPECT_EQ(Stage(with("platform", "linux")), "");
}

// At exactly kMaxPackageZipBytes decoded bytes the size check passes and the unsigned manifest
// fails at the signature; one byte more is refused as an invalid zip first.
TEST_F(StoreTest, DecodedZipIsBoundedAt64MiB) {
  for (size_t size : {kMaxPackageZipBytes, kMaxPackageZipBytes + 1}) {
    const std::string bytes(size, 'z');
    json payload = StagePayload(BaseManifest(), "x");
    payload["zipBase64"] = Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(Stage(payload), size == kMaxPackageZipBytes ? "package signature invalid" : "package zip invalid");
  }
}

TEST_F(StoreTest, StoreRefusalsAndExtractionStaysInside) {
  const std::string good = PackageZip(BaseManifest());
  // An empty zip is reported as missing before its hash is compared.
  EXPECT_EQ(StorePluginPackage("demo.plugin", "1.0.0", Sha256Hex(good), ""), "package missing");
  EXPECT_EQ(StorePluginPackage("demo.plugin", "1.0.0", std::string(64, '0'), good), "package hash mismatch");
  struct Case {
    const char* what;
    std::vector<ZipItem> items;
    std::string error;
  } cases[] = {
      {"parent", {{"a", "1"}, {"../x", "1"}}, "path rejected"},
      {"absolute", {{"/etc/x", "1"}}, "path rejected"},
      {"control byte", {{"a\x01" "b", "1"}}, "path rejected"},
      {"symlink", {{"link", "/tmp", true}}, "path rejected"},
      {"case duplicates", {{"Data/A.bin", "1"}, {"data/a.bin", "2"}}, "path rejected"},
      {"declared 4 GiB", {{"bomb", "tiny", false, true, 0xFFFFFFF0LL}}, "package zip invalid"},
  };
  for (const Case& c : cases) {
    const std::string zip = BuildZip(c.items);
    EXPECT_EQ(StorePluginPackage("demo.plugin", "1.0.0", Sha256Hex(zip), zip), c.error) << c.what;
    EXPECT_FALSE(fs::exists(Root() + "/demo.plugin/1.0.0")) << c.what;
  }
  EXPECT_FALSE(fs::exists(Root() + "/demo.plugin/x"));
  EXPECT_FALSE(fs::exists(Root() + "/x"));
}

// At most two versions are kept, oldest first; the third staging drops 1.0.0 together with its
// zip, files list and signature, and "1.0.0+Build_7" counts as a version distinct from 1.0.0.
TEST_F(StoreTest, KeepsTwoVersionsAndDropsTheOldest) {
  std::vector<std::string> hashes;
  for (const char* version : {"1.0.0", "1.1.0", "1.0.0+Build_7"}) {
    const json m = BaseManifest("demo.plugin", version);
    const std::string zip = PackageZip(m);
    hashes.push_back(Sha256Hex(zip));
    ASSERT_EQ(Stage(StagePayload(SignFor(m, zip), zip)), "") << version;
  }
  const std::string folder = Root() + "/demo.plugin";
  EXPECT_EQ(VersionsOf(folder), json({"1.1.0", "1.0.0+Build_7"}));
  for (const char* gone : {"1.0.0", "1.0.0.zip", "1.0.0.files.json", "1.0.0.signature.json"}) {
    EXPECT_FALSE(fs::exists(folder + "/" + gone)) << gone;
  }
  EXPECT_FALSE(FindInstalledPackage("demo.plugin", hashes[0], nullptr));
  EXPECT_TRUE(FindInstalledPackage("demo.plugin", hashes[1], nullptr));

  // Storing a listed version again moves it to the end.
  const json m = BaseManifest("demo.plugin", "1.1.0");
  const std::string zip = PackageZip(m);
  // Storing a version already listed drops nothing and moves it to the end: ["1.1.0",
  // "1.0.0+Build_7"] becomes ["1.0.0+Build_7", "1.1.0"].
  ASSERT_EQ(StorePluginPackage("demo.plugin", "1.1.0", Sha256Hex(zip), zip), "");
  EXPECT_EQ(VersionsOf(folder), json({"1.0.0+Build_7", "1.1.0"}));
}

// A list that is gone or unreadable says nothing of what is installed: staging another version
// lists the stored ones again instead of displacing them all.
TEST_F(StoreTest, AStagingOverAnUnknownListKeepsTheStoredVersions) {
  const std::string folder = Root() + "/demo.plugin";
  const struct {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"list removed", [&] { fs::remove(folder + "/versions.json"); }},
      {"list cut short", [&] { WriteAll(folder + "/versions.json", R"(["1.0.0", "1.1)"); }},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty store, so the two stagings before the damage always produce
    // the same list.
    fs::remove_all(Root());
    std::map<std::string, std::string> hashes;
    auto stage = [&](const char* version) {
      const json m = BaseManifest("demo.plugin", version);
      const std::string zip = PackageZip(m);
      hashes[version] = Sha256Hex(zip);
      return Stage(StagePayload(SignFor(m, zip), zip));
    };
    ASSERT_EQ(stage("1.1.0"), "") << c.what;
    ASSERT_EQ(stage("1.10.0"), "") << c.what;
    c.damage();
    ASSERT_EQ(stage("2.0.0"), "") << c.what;
    // Oldest by version, not by name: 1.1.0 is displaced, 1.10.0 stays.
    EXPECT_EQ(VersionsOf(folder), json({"1.10.0", "2.0.0"})) << c.what;
    EXPECT_TRUE(FindInstalledPackage("demo.plugin", hashes["1.10.0"], nullptr)) << c.what;
    EXPECT_FALSE(fs::exists(folder + "/1.1.0.zip")) << c.what;
  }
}

// Entries that are no valid version are dropped on read: the path with slashes and the number 5
// go, only "a" is kept.
TEST_F(StoreTest, VersionsListEntriesThatAreNoVersionAreNeverUsedAsPaths) {
  const std::string folder = Root() + "/demo.plugin";
  fs::create_directories(folder);
  fs::create_directories(data / "victim");
  WriteAll(folder + "/versions.json", R"(["../../../victim", 5, "a"])");
  EXPECT_EQ(ReadVersionsList(folder), std::vector<std::string>{"a"});
  // Storing b keeps ["a", "b"]; storing c drops "a" as the oldest, and since no "a" entries exist
  // on disk, dropping it touches nothing, and the victim folder above the store survives.
  for (const char* version : {"b", "c"}) {
    const std::string zip = PackageZip(BaseManifest("demo.plugin", version));
    ASSERT_EQ(StorePluginPackage("demo.plugin", version, Sha256Hex(zip), zip), "");
  }
  EXPECT_TRUE(fs::exists(data / "victim"));
  EXPECT_EQ(VersionsOf(folder), json({"b", "c"}));
}

TEST_F(StoreTest, EntriesInTheWayOfAVersionAreReplaced) {
  const json m = BaseManifest();
  const std::string zip = PackageZip(m);
  const std::string folder = Root() + "/demo.plugin";
  // Folders are planted where the list, the signature, the zip and the bin/tool file belong;
  // staging must replace each with the file it writes.
  for (const char* name : {"versions.json", "1.0.0.signature.json", "1.0.0.zip", "1.0.0/bin/tool"}) {
    fs::create_directories(folder + "/" + name + "/x");
  }
  ASSERT_EQ(Stage(StagePayload(SignFor(m, zip), zip)), "");
  EXPECT_EQ(VersionsOf(folder), json({"1.0.0"}));
  EXPECT_EQ(ReadAll(folder + "/1.0.0.zip"), zip);
  InstalledPackage package;
  ASSERT_TRUE(FindInstalledPackage("demo.plugin", Sha256Hex(zip), &package));
  EXPECT_EQ(CheckPackageIntact(package), "");
}

// Every entry under a folder: its relative path, then its content (files) or "/" (folders), and
// its mode.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  // Errors end the walk instead of throwing; lstat keeps a link from being followed, and 07777
  // keeps permission and special bits, so a file "x" with mode 0644 maps to "x 420".
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    entries[fs::relative(it->path(), folder).string()] =
        (S_ISDIR(st.st_mode) ? std::string("/") : ReadAll(it->path())) + " " + std::to_string(st.st_mode & 07777);
  }
  return entries;
}

// Two versions stored, and the changes a staging can make to them: a third version, which
// displaces the oldest, and other content under a version number that is stored.
class StoreChangeTest : public StoreTest {
 protected:
  // Two versions with variant "a" are staged, then the folder is snapshotted and copied to "kept",
  // so Restore can return to this state before each attempt.
  void SetUp() override {
    for (const char* version : {"1.0.0", "2.0.0"}) ASSERT_EQ(Stage(Payload(version, "a")), "");
    before_ = Snapshot(Folder());
    fs::copy(Folder(), data / "kept", fs::copy_options::recursive);
  }
  // Clearing the hook keeps a failing or crashing hook from reaching later tests.
  void TearDown() override { plugins::SetStoreChangeStepHookForTesting(nullptr); }

  static json Payload(const std::string& version, const std::string& variant) {
    const json m = BaseManifest("demo.plugin", version);
    // The variant names both a file and its content, so "b" gives a different tree and zip under a
    // version already stored.
    const std::string zip = PackageZip(m, {{"bin/tool", "#!/bin/sh\n"}, {"lib/" + variant, variant}});
    return StagePayload(SignFor(m, zip), zip);
  }
  std::string Folder() const { return Root() + "/demo.plugin"; }
  // The staging folder a change left in the plugin folder ("" when there is none).
  std::string StagingFolder() const {
    for (const auto& entry : fs::directory_iterator(Folder())) {
      // rfind from position 0 is a prefix test on the entry name.
      if (entry.path().filename().string().rfind("~staging", 0) == 0) return entry.path().string();
    }
    return "";
  }
  // Stages the payload in a child that ends itself where `stop` first says so (given each step's
  // name and whether the journal was written), as a kill would end the host.
  void CrashStaging(const json& payload, std::function<bool(const std::string& step, bool journalled)> stop) {
    // The child exits 0 only from inside the hook; 3 or 4 mean staging ran to its end (success or
    // refusal) and fail the assertion at 307.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool journalled = false;
      plugins::SetStoreChangeStepHookForTesting([&](const std::string& step) {
        if (stop(step, journalled)) ::_exit(0);
        // Set only after the hook for the "journal" step returns, so `stop` sees false at that
        // step and true from the next one on.
        journalled = journalled || step == "journal";
        return 0;
      });
      ::_exit(Stage(payload).empty() ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the staging was not cut off";
  }
  void Restore() {
    fs::remove_all(Folder());
    fs::copy(data / "kept", Folder(), fs::copy_options::recursive);
  }
  // Each version the list names is found by its stored zip, passes the tamper check and has the
  // signature it was staged with.
  void ExpectListedVersionsLaunchable(const std::string& what) {
    // Only versions the list names are checked, so a displaced version left unlisted is not
    // required to pass.
    for (const std::string& version : ReadVersionsList(Folder())) {
      const std::string zip = ReadAll(Folder() + "/" + version + ".zip");
      InstalledPackage package;
      ASSERT_TRUE(FindInstalledPackage("demo.plugin", Sha256Hex(zip), &package)) << what << " " << version;
      EXPECT_EQ(CheckPackageIntact(package), "") << what << " " << version;
      EXPECT_EQ(json::parse(ReadAll(Folder() + "/" + version + ".signature.json"))["sha256"], Sha256Hex(zip))
          << what << " " << version;
    }
  }

  std::map<std::string, std::string> before_;
};

// A new version, which displaces 1.0.0, and new content under the stored 1.0.0, the two kinds of
// change a staging makes.
const struct {
  const char* what;
  const char* version;
  const char* variant;
} kChanges[] = {{"a third version", "3.0.0", "a"}, {"other content for a stored version", "1.0.0", "b"}};

TEST_F(StoreChangeTest, AFailureAtAnyStepLeavesTheStoreAsItWas) {
  for (const auto& change : kChanges) {
    const json payload = Payload(change.version, change.variant);
    // failAt counts hook calls; once it exceeds the number of steps nothing fails, the change
    // completes and the loop ends.
    for (int failAt = 0;; ++failAt) {
      Restore();
      int steps = 0;
      std::string failed;
      plugins::SetStoreChangeStepHookForTesting([&](const std::string& step) {
        // The hook returns 0 to let a step go on, or an errno value to fail it; EIO shows up in
        // the error as "input/output error".
        if (steps++ != failAt) return 0;
        failed = step;
        return EIO;
      });
      const std::string error = Stage(payload);
      if (failed.empty()) {  // every step passed: the change is made
        EXPECT_EQ(error, "") << change.what;
        EXPECT_NE(Snapshot(Folder()), before_) << change.what;
        ExpectListedVersionsLaunchable(change.what);
        // A change takes at least five steps, so each of those failure points has been tried
        // before this break.
        EXPECT_GT(failAt, 4) << change.what;
        break;
      }
      const std::string what = std::string(change.what) + ", failed at " + failed;
      EXPECT_EQ(error, "package store write failed: input/output error") << what;
      EXPECT_EQ(Snapshot(Folder()), before_) << what;
    }
  }
}

TEST_F(StoreChangeTest, ACrashAtAnyStepIsUndoneAtTheNextStart) {
  for (const auto& change : kChanges) {
    const json payload = Payload(change.version, change.variant);
    for (int crashAt = 0;; ++crashAt) {
      Restore();
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int steps = 0;
        plugins::SetStoreChangeStepHookForTesting([&](const std::string&) {
          // Exit 0 marks a cut-off at this step; status 3 means every step passed, so all steps
          // have been tried and the loop stops.
          if (steps++ == crashAt) ::_exit(0);
          return 0;
        });
        ::_exit(Stage(payload).empty() ? 3 : 4);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      SweepPackageStore();
      const std::string what = std::string(change.what) + ", crashed at step " + std::to_string(crashAt);
      if (WEXITSTATUS(status) == 3) {
        ExpectListedVersionsLaunchable(what);
        break;
      }
      // Status 4 would mean the staging failed without being cut off.
      ASSERT_EQ(WEXITSTATUS(status), 0) << what;
      // After the sweep the folder must match the snapshot exactly, whichever step the crash came
      // at.
      EXPECT_EQ(Snapshot(Folder()), before_) << what;
    }
  }
}

TEST_F(StoreChangeTest, AnUnsettledChangeKeepsEverythingAndRefusesChanges) {
  // A staging of a third version cut off after the list went aside: the folder has no list then.
  const json third = Payload("3.0.0", "a");
  // Each case breaks the undo one way and later repairs it; the cause is the text the refusal ends
  // with.
  struct Case {
    const char* what;
    std::function<void(const std::string& staging)> fault, repair;
    std::string cause;
  } cases[] = {
      {"journal cut short",
       [&](const std::string& staging) { fs::resize_file(staging + "/undo.json", 10); },
       nullptr,  // set below: the journal as it was written
       "its journal is unreadable"},
      {"undo's rename refused",
       [&](const std::string&) { fs::create_directories(Folder() + "/versions.json/in-the-way"); },
       [&](const std::string&) { fs::remove_all(Folder() + "/versions.json"); },
       "is a folder"},
  };
  for (Case& c : cases) {
    Restore();
    CrashStaging(third, [](const std::string& step, bool) { return step == "move versions.json"; });
    const std::string staging = StagingFolder();
    ASSERT_FALSE(staging.empty()) << c.what;
    ASSERT_FALSE(fs::exists(Folder() + "/versions.json")) << c.what;
    const std::string journal = ReadAll(staging + "/undo.json");
    // The default repair writes back the journal as it was read before the fault.
    if (!c.repair) c.repair = [&](const std::string& s) { WriteAll(s + "/undo.json", journal); };
    c.fault(staging);
    const auto unsettled = Snapshot(Folder());

    // An undo that cannot be carried out is left alone: the sweep changes nothing, and staging and
    // removal refuse until it is settled.
    SweepPackageStore();
    EXPECT_EQ(Snapshot(Folder()), unsettled) << c.what;
    const std::string refusal = "package store change could not be undone: " + c.cause;
    EXPECT_EQ(Stage(third), refusal) << c.what;
    EXPECT_EQ(Stage(Payload("1.0.0", "a")), refusal) << c.what;
    EXPECT_EQ(RemovePluginPackages("demo.plugin"), refusal) << c.what;
    EXPECT_EQ(Snapshot(Folder()), unsettled) << c.what;

    // After the repair the next sweep finishes the undo and the folder is back to its state before
    // the change.
    c.repair(staging);
    SweepPackageStore();
    EXPECT_EQ(Snapshot(Folder()), before_) << c.what;
    ExpectListedVersionsLaunchable(c.what);
  }
}

TEST_F(StoreChangeTest, StagedNamesLostByAPowerLossNeverCostAcknowledgedEntries) {
  // A power loss may keep the journal and lose staged names that were not flushed: an entry
  // missing from the staging folder then proves nothing, and what the store acknowledged stays.
  const auto afterJournal = [](const std::string&, bool journalled) { return journalled; };
  const auto atListAside = [](const std::string& step, bool) { return step == "aside versions.json"; };
  struct Case {
    const char* what;
    json payload;
    std::function<bool(const std::string&, bool)> stop;
  } cases[] = {
      {"other content for a stored version, before any move", Payload("1.0.0", "b"), afterJournal},
      {"a third version, before any move", Payload("3.0.0", "a"), afterJournal},
      {"a third version, its entries moved in", Payload("3.0.0", "a"), atListAside},
  };
  for (const Case& c : cases) {
    Restore();
    CrashStaging(c.payload, c.stop);
    const std::string staging = StagingFolder();
    ASSERT_FALSE(staging.empty()) << c.what;
    // Removing every staged name stands in for names lost before they were flushed; the sweep must
    // still restore the two stored versions.
    for (const char* staged : {"tree", "package.zip", "files.json", "signature.json", "versions.json"}) {
      fs::remove_all(staging + "/" + staged);
    }
    SweepPackageStore();
    EXPECT_EQ(Snapshot(Folder()), before_) << c.what;
    ExpectListedVersionsLaunchable(c.what);
  }
}

TEST_F(StoreTest, NothingIsChangedThroughALinkOrOtherFileInTheStoresPlace) {
  const json m = BaseManifest();
  const std::string zip = PackageZip(m);
  const json payload = StagePayload(SignFor(m, zip), zip);
  // The user's folder a link points to, with names the store would otherwise remove.
  const std::string elsewhere = data / "elsewhere";
  // The user folder holds names like the store's own (a version zip, a version folder, a removal
  // folder), which a sweep that followed the link could remove.
  auto plantUsersFiles = [&] {
    fs::remove_all(elsewhere);
    fs::remove_all(data / "Quorvane");
    fs::create_directories(Root());
    for (const char* file : {"notes.txt", "0.9.0.zip", "0.9.0/photo.jpg", "demo.plugin/0.9.0.zip",
                             "~gone.plugin.tmp-Zz9xY8/keep.txt"}) {
      fs::create_directories(fs::path(elsewhere + "/" + file).parent_path());
      WriteAll(elsewhere + "/" + file, "the user's");
    }
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string refusal;
  } cases[] = {
      {"plugin folder linked",
       [&] { fs::create_directory_symlink(elsewhere, Root() + "/demo.plugin"); },
       "package store refused: the plugin's folder is a symbolic link"},
      {"store root linked",
       [&] {
         fs::remove(Root());
         fs::create_directory_symlink(elsewhere, Root());
       },
       "package store refused: the plugins folder is a symbolic link"},
      {"plugin folder a file", [&] { WriteAll(Root() + "/demo.plugin", "x"); },
       "package store refused: the plugin's folder is not a folder"},
  };
  for (const Case& c : cases) {
    plantUsersFiles();
    c.plant();
    const auto users = Snapshot(elsewhere);
    // symlink_status does not follow links, so comparing these types before and after shows the
    // link or file itself was left in place.
    auto kinds = [&] {
      return std::pair(fs::symlink_status(Root()).type(), fs::symlink_status(Root() + "/demo.plugin").type());
    };
    const auto planted = kinds();
    EXPECT_EQ(Stage(payload), c.refusal) << c.what;
    EXPECT_EQ(RemovePluginPackages("demo.plugin"), c.refusal) << c.what;
    SweepPackageStore();
    EXPECT_EQ(Snapshot(elsewhere), users) << c.what;
    EXPECT_EQ(kinds(), planted) << c.what;
  }
}

TEST_F(StoreTest, StartUpSweepRemovesWhatNoListNames) {
  for (const char* version : {"1.0.0", "2.0.0"}) {
    const json m = BaseManifest("demo.plugin", version);
    const std::string zip = PackageZip(m);
    ASSERT_EQ(Stage(StagePayload(SignFor(m, zip), zip)), "");
  }
  const std::string folder = Root() + "/demo.plugin";
  // Names the store never gives stay.
  for (const char* file : {"notes.txt", "notes.tmp-1.txt", "1.0.0.zip.tmp-0a1b2c3d", "~staging.tmp-Ab12Cd-copy/x"}) {
    fs::create_directories(fs::path(folder + "/" + file).parent_path());
    WriteAll(folder + "/" + file, "user");
  }
  const auto listed = Snapshot(folder);
  // These are store names: twelve-digit temporary suffixes, an unlisted version's zip and tree,
  // and a staging folder with no journal, so the sweep removes them.
  for (const char* file : {"1.0.0.zip.tmp-0a1b2c3d4e5f", "3.0.0.files.json.tmp-3d4e5f6a7b8c", "3.0.0.zip",
                           "3.0.0/bin/tool", "~staging.tmp-Ab12Cd/tree/bin/tool"}) {
    fs::create_directories(fs::path(folder + "/" + file).parent_path());
    WriteAll(folder + "/" + file, "x");
  }
  // A plugin with versions but no list (the list is unknown, not empty), one with neither, one
  // whose list does not read, and a removal cut off.
  fs::create_directories(Root() + "/unlisted.plugin/1.0.0");
  fs::create_directories(Root() + "/nothing.plugin/~staging.tmp-Xy12Zw");
  WriteAll(Root() + "/nothing.plugin/1.0.0.signature.json.tmp-0123456789ab", "x");
  fs::create_directories(Root() + "/unreadable.plugin/1.0.0");
  WriteAll(Root() + "/unreadable.plugin/versions.json", "[\"1.0");
  fs::create_directories(Root() + "/~gone.plugin.tmp-Zz9xY8/1.0.0");
  // Changes whose journal is not one of ours are never acted on: what they hold may be needed.
  const std::string torn = Root() + "/unreadable.plugin/~staging.tmp-Torn01";
  const std::string outward = Root() + "/unreadable.plugin/~staging.tmp-Out001";
  for (const std::string& staging : {torn, outward}) fs::create_directories(staging + "/tree.old");
  WriteAll(torn + "/undo.json", "{\"entries\":[");
  // A journal that parses but whose final path leads out of the plugin folder.
  WriteAll(outward + "/undo.json", R"({"entries":[{"existed":true,"final":"../../victim","staged":"tree"}]})");
  fs::create_directories(data / "victim");

  SweepPackageStore();
  EXPECT_EQ(Snapshot(folder), listed);
  EXPECT_TRUE(fs::exists(Root() + "/unlisted.plugin/1.0.0"));
  // The plugin folder with no versions and no list is emptied of store names but not itself
  // removed.
  EXPECT_TRUE(fs::is_empty(Root() + "/nothing.plugin"));
  EXPECT_TRUE(fs::exists(Root() + "/unreadable.plugin/1.0.0"));
  EXPECT_TRUE(fs::exists(torn + "/tree.old"));
  EXPECT_TRUE(fs::exists(outward + "/tree.old"));
  EXPECT_TRUE(fs::exists(data / "victim"));
  EXPECT_FALSE(fs::exists(Root() + "/~gone.plugin.tmp-Zz9xY8"));
}

TEST_F(StoreTest, TamperCheckRepairsTheTree) {
  const json m = BaseManifest();
  const std::string zip = PackageZip(m, {{"bin/tool", "#!/bin/sh\n"}, {"lib/data.bin", "12345"}});
  ASSERT_EQ(Stage(StagePayload(SignFor(m, zip), zip)), "");
  InstalledPackage package;
  ASSERT_TRUE(FindInstalledPackage("demo.plugin", Sha256Hex(zip), &package));

  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"changed byte", [&] { WriteAll(package.directory + "/lib/data.bin", "12346"); }},
      {"extra file", [&] { WriteAll(package.directory + "/lib/extra", ""); }},
      {"missing file", [&] { fs::remove(package.directory + "/lib/data.bin"); }},
      // A program without its execute bit fails every start; a data file is never made runnable.
      {"program not executable", [&] { ::chmod((package.directory + "/bin/tool").c_str(), 0644); }},
      {"data file executable", [&] { ::chmod((package.directory + "/lib/data.bin").c_str(), 0755); }},
      {"program writable by others", [&] { ::chmod((package.directory + "/bin/tool").c_str(), 0777); }},
  };
  auto modeOf = [&](const char* name) {
    struct stat st;
    return ::stat((package.directory + name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // Each change is reported once, and the same check puts the tree back, so the next call passes
  // and content and modes match the package again.
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(CheckPackageIntact(package), "package tampered") << c.what;
    EXPECT_EQ(CheckPackageIntact(package), "") << c.what;
    EXPECT_EQ(ReadAll(package.directory + "/lib/data.bin"), "12345") << c.what;
    EXPECT_EQ(modeOf("/bin/tool"), 0755u) << c.what;
    EXPECT_EQ(modeOf("/lib/data.bin"), 0644u) << c.what;
  }
  // Staging the same package again repairs a tree that lost a mode, like any other change.
  ::chmod((package.directory + "/bin/tool").c_str(), 0644);
  ASSERT_EQ(Stage(StagePayload(SignFor(m, zip), zip)), "");
  EXPECT_EQ(modeOf("/bin/tool"), 0755u);
  EXPECT_EQ(CheckPackageIntact(package), "");
  // A changed or missing stored zip is reported as tampered as well, even though the tree itself
  // is intact.
  std::string changedZip = zip;
  changedZip[10] ^= 1;
  WriteAll(Root() + "/demo.plugin/1.0.0.zip", changedZip);
  EXPECT_EQ(CheckPackageIntact(package), "package tampered");
  fs::remove(Root() + "/demo.plugin/1.0.0.zip");
  EXPECT_EQ(CheckPackageIntact(package), "package tampered");
}

TEST_F(StoreTest, ModesDoNotDependOnTheUmask) {
  // A tree stored under a strict umask must still pass the check that compares modes.
  const mode_t old = ::umask(077);
  const json m = BaseManifest();
  const std::string zip = PackageZip(m, {{"bin/tool", "#!/bin/sh\n"}, {"lib/data.bin", "1"}});
  const std::string staged = Stage(StagePayload(SignFor(m, zip), zip));
  ::umask(old);
  ASSERT_EQ(staged, "");
  InstalledPackage package;
  ASSERT_TRUE(FindInstalledPackage("demo.plugin", Sha256Hex(zip), &package));
  struct stat st;
  ASSERT_EQ(::stat((package.directory + "/lib/data.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((package.directory + "/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(CheckPackageIntact(package), "");
}

TEST_F(StoreTest, Removal) {
  // Removing a plugin with nothing stored succeeds; ids that break the id rules are refused before
  // any path is built.
  EXPECT_EQ(RemovePluginPackages("no.such.plugin"), "");
  EXPECT_EQ(RemovePluginPackages(".."), "path rejected");
  EXPECT_EQ(RemovePluginPackages("Upper"), "path rejected");
  const json m = BaseManifest();
  const std::string zip = PackageZip(m);
  ASSERT_EQ(Stage(StagePayload(SignFor(m, zip), zip)), "");
  EXPECT_EQ(RemovePluginPackages("demo.plugin"), "");
  EXPECT_FALSE(fs::exists(Root() + "/demo.plugin"));
}

TEST(StoreWithoutDataFolder, FailsAsTheRulesSay) {
  // With neither variable set there is no data folder, so PluginsRoot is empty and store calls
  // fail without touching the disk.
  testsupport::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  testsupport::ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(PluginsRoot(), "");
  EXPECT_EQ(RemovePluginPackages("demo.plugin"), "path rejected");
  // Reported as "package missing" even though the hash does not match the zip, unlike a store call
  // that has a root.
  EXPECT_EQ(StorePluginPackage("demo.plugin", "1", std::string(64, 'a'), "zip"), "package missing");
}

TEST(PluginNames, IdAndVersionRules) {
  EXPECT_TRUE(IsValidPluginId("demo.plugin-2"));
  // Up to 64 characters pass; "Demo", "a/b" and "a_b" fail, so ids refuse upper case, slashes and
  // underscores.
  EXPECT_TRUE(IsValidPluginId(std::string(64, 'a')));
  for (const std::string& id : {std::string(""), std::string("."), std::string(".."), std::string(65, 'a'),
                                std::string("Demo"), std::string("a/b"), std::string("a_b")}) {
    EXPECT_FALSE(IsValidPluginId(id)) << id;
  }
  // Versions accept upper case, '+' and '_', which ids refuse, but not spaces, slashes, "..", an
  // empty string or 65 characters.
  EXPECT_TRUE(IsValidPluginVersion("1.0.0+Build_7"));
  for (const std::string& v : {std::string(""), std::string(".."), std::string("1 0"), std::string("1/0"),
                               std::string(65, '1')}) {
    EXPECT_FALSE(IsValidPluginVersion(v)) << v;
  }
}

}  // namespace
