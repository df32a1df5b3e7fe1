#include "bridge/identity/device_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "base/base64.h"
#include "base/constants.h"
#include "base/strings.h"
#include "base/version.h"
#include "bridge/identity/installation_id.h"
#include "platform/files.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An outlet that keeps the one reply a worker sends.
struct ReplyCatcher {
  std::vector<std::string> texts;
  RpcOutletPtr Make() {
    return std::make_shared<RpcOutlet>(RpcOutlet::Target{
        [this](const std::string& t) {
          texts.push_back(t);
          return true;
        },
        nullptr, [] { return uint64_t{1}; }});
  }
  json Last() const { return texts.empty() ? json() : json::parse(texts.back()); }
};

class DeviceKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataHome_.emplace("XDG_DATA_HOME", folder_.str());
    ResetDeviceKeyForTesting();
    ResetInstallationIdForTesting();
  }
  void TearDown() override {
    platform::SetStorageProviderOpenerForTesting(nullptr);
    ResetDeviceKeyForTesting();
    ResetInstallationIdForTesting();
    dataHome_.reset();
  }
  std::string KeyFolder() const { return folder_ / "Quorvane/Keys"; }
  std::string KeyFile() const { return platform::SoftwareKeyPath(KeyFolder(), kDeviceKeyName); }

  json ValidClientData(const std::string& keyId) const {
    return {{"purpose", "qvn-account-device-v1"},
            {"keyId", keyId},
            {"installId", LoadOrCreateInstallationId()},
            {"nativeVersion", GetExeProductVersion()},
            {"challenge", "c-123"}};
  }
  json Sign(const std::string& keyId, const std::string& clientData) {
    ReplyCatcher catcher;
    SignAuthDeviceChallengeWorker(catcher.Make(), 7, {{"keyId", keyId}, {"clientData", clientData}});
    EXPECT_EQ(catcher.texts.size(), 1u);
    return catcher.Last();
  }

  testsupport::TempFolder folder_{"qv-devkey-"};
  std::optional<testsupport::ScopedEnv> dataHome_;
};

bool IsLowerHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(DeviceKeyTest, FirstStartCreatesThePrivateKeyFileAndALaterStartReusesIt) {
  testing::internal::CaptureStdout();
  std::string id = GetDeviceKeyId();
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(IsLowerHex64(id)) << id;
  EXPECT_EQ(log,
            "[ota-attest] TPM provider unavailable (0x80090035), falling back to software key storage\n"
            "[ota-attest] created new software-backed ECDSA P-256 key\n");

  struct stat st {};
  ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(KeyFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string pem;
  ASSERT_TRUE(platform::ReadFile(KeyFile(), &pem));
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);  // PKCS#8
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(KeyFolder()), fs::directory_iterator()), 1);

  // The key id is the SHA-256 of X||Y.
  DeviceKeyPublicXY xy = GetDeviceKeyPublicXY();
  ASSERT_TRUE(xy.ok) << xy.error;
  std::vector<uint8_t> point = xy.x;
  point.insert(point.end(), xy.y.begin(), xy.y.end());
  std::vector<uint8_t> digest = Sha256Bytes(point.data(), point.size());
  EXPECT_EQ(HexLower(digest.data(), digest.size()), id);

  ResetDeviceKeyForTesting();  // as a later run would
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetDeviceKeyId(), id);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ota-attest] TPM provider unavailable (0x80090035), falling back to software key storage\n");
}

// Separate processes starting at once: one key file, and every one of them names the same key.
TEST_F(DeviceKeyTest, RacingProcessesEndWithOneKeyAndTheSameId) {
  constexpr int kProcesses = 6;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kProcesses; ++i) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      close(out[0]);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
      char c;
      (void)!read(gate[0], &c, 1);  // all start together when the gate closes
      std::string id = GetDeviceKeyId();
      (void)!write(out[1], id.data(), id.size());
      _exit(0);
    }
    close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  close(gate[0]);
  close(gate[1]);
  std::set<std::string> ids;
  for (auto& [pid, fd] : children) {
    char buf[128];
    std::string id;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) id.append(buf, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(IsLowerHex64(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(KeyFolder()), fs::directory_iterator()), 1);
  EXPECT_EQ(GetDeviceKeyId(), *ids.begin());
}

// The software provider, except that another start finalises its own key first.
class RacedProvider : public platform::KeyStorageProvider {
 public:
  explicit RacedProvider(std::string folder)
      : real_(platform::MakeSoftwareKeyStorageProvider(folder)), other_(platform::MakeSoftwareKeyStorageProvider(folder)) {}
  platform::KeyStatus OpenKey(const std::string& name, std::unique_ptr<platform::StoredKey>* key) override {
    return real_->OpenKey(name, key);
  }
  platform::KeyStatus CreatePersistedKey(const std::string& algorithm, const std::string& name,
                                         std::unique_ptr<platform::StoredKey>* key) override {
    std::unique_ptr<platform::StoredKey> theirs;
    EXPECT_EQ(other_->CreatePersistedKey(algorithm, name, &theirs), platform::kStatusSuccess);
    EXPECT_EQ(theirs->Finalize(), platform::kStatusSuccess);
    return real_->CreatePersistedKey(algorithm, name, key);
  }

 private:
  std::unique_ptr<platform::KeyStorageProvider> real_, other_;
};

TEST_F(DeviceKeyTest, LosingTheCreationRaceAdoptsTheWinnersKey) {
  std::string before;
  platform::SetStorageProviderOpenerForTesting(
      [this](const std::string& name, std::unique_ptr<platform::KeyStorageProvider>* provider) {
        if (name != platform::kSoftwareKeyStorageProvider) return platform::kStatusDeviceNotFound;
        *provider = std::make_unique<RacedProvider>(KeyFolder());
        return platform::kStatusSuccess;
      });
  testing::internal::CaptureStdout();
  std::string id = GetDeviceKeyId();
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(IsLowerHex64(id));
  EXPECT_EQ(log.find("created new"), std::string::npos) << log;  // this start did not create it
  std::string pem;
  ASSERT_TRUE(platform::ReadFile(KeyFile(), &pem));
  platform::SetStorageProviderOpenerForTesting(nullptr);
  ResetDeviceKeyForTesting();
  EXPECT_EQ(GetDeviceKeyId(), id);  // the file holds the key this start used
}

TEST_F(DeviceKeyTest, ADamagedKeyFileFailsAndIsNeverReplaced) {
  fs::create_directories(KeyFolder());
  for (const std::string& damaged : {std::string("not a key"), std::string(),
                                     std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}) {
    ResetDeviceKeyForTesting();
    ASSERT_TRUE(platform::WriteFileAtomic(KeyFile(), damaged, 0600));
    testing::internal::CaptureStdout();
    DeviceKeyPublicXY xy = GetDeviceKeyPublicXY();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(xy.ok);
    EXPECT_EQ(xy.error, "NCryptFinalizeKey failed: 0x8009000F");
    EXPECT_EQ(GetDeviceKeyId(), "");
    std::string now;
    ASSERT_TRUE(platform::ReadFile(KeyFile(), &now));
    EXPECT_EQ(now, damaged);

    ReplyCatcher catcher;
    GetAuthDeviceIdentityWorker(catcher.Make(), "i");
    EXPECT_EQ(catcher.texts, std::vector<std::string>{R"({"error":"device identity unavailable","id":"i"})"});
  }
  // A key of another curve counts as damaged too.
  ResetDeviceKeyForTesting();
  std::string p384 = folder_ / "p384.pem";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + p384 +
                         " 2>/dev/null").c_str()),
            0);
  fs::copy_file(p384, KeyFile(), fs::copy_options::overwrite_existing);
  EXPECT_EQ(GetDeviceKeyId(), "");
}

// A provider whose steps fail as told; the failure must leave no handle behind.
class FailingProvider : public platform::KeyStorageProvider {
 public:
  struct Key : platform::StoredKey {
    platform::KeyStatus finalizeStatus;
    explicit Key(platform::KeyStatus s) : finalizeStatus(s) {}
    platform::KeyStatus Finalize() override { return finalizeStatus; }
    platform::KeyStatus Export(const std::string&, uint8_t*, size_t, size_t*) override {
      return platform::kStatusNotSupported;
    }
    platform::KeyStatus SignHash(const uint8_t*, size_t, uint8_t*, size_t, size_t*) override {
      return platform::kStatusNotSupported;
    }
  };
  platform::KeyStatus create = platform::kStatusSuccess;
  platform::KeyStatus finalize = platform::kStatusSuccess;
  platform::KeyStatus OpenKey(const std::string&, std::unique_ptr<platform::StoredKey>*) override {
    return platform::kStatusBadKeyset;
  }
  platform::KeyStatus CreatePersistedKey(const std::string&, const std::string&,
                                         std::unique_ptr<platform::StoredKey>* key) override {
    if (create != platform::kStatusSuccess) return create;
    *key = std::make_unique<Key>(finalize);
    return platform::kStatusSuccess;
  }
};

TEST_F(DeviceKeyTest, FailuresNameTheStepAndTheNextUseStartsAgain) {
  struct Case {
    platform::KeyStatus software, create, finalize;
    std::string error;
  } cases[] = {
      {platform::kStatusInternalError, 0, 0, "NCryptOpenStorageProvider failed: 0x80090020"},
      {0, platform::kStatusNotSupported, 0, "NCryptCreatePersistedKey failed: 0x80090029"},
      {0, 0, platform::kStatusInternalError, "NCryptFinalizeKey failed: 0x80090020"},
      {0, 0, 0, "NCryptExportKey (size query) failed: 0x80090029"},  // the key opened, then export fails
  };
  for (const Case& c : cases) {
    platform::SetStorageProviderOpenerForTesting(
        [c](const std::string& name, std::unique_ptr<platform::KeyStorageProvider>* provider) {
          if (name != platform::kSoftwareKeyStorageProvider) return platform::kStatusDeviceNotFound;
          if (c.software != 0) return c.software;
          auto p = std::make_unique<FailingProvider>();
          p->create = c.create;
          p->finalize = c.finalize;
          *provider = std::move(p);
          return platform::kStatusSuccess;
        });
    testing::internal::CaptureStdout();
    DeviceKeyPublicXY xy = GetDeviceKeyPublicXY();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(xy.ok);
    EXPECT_EQ(xy.error, c.error);
    DeviceKeySignature sig = SignWithDeviceKey(reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_FALSE(sig.ok);
    EXPECT_TRUE(sig.signature.empty());
    ResetDeviceKeyForTesting();
  }
  // Only the successful open is kept: with the real provider back, the next use creates the key.
  platform::SetStorageProviderOpenerForTesting(nullptr);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(IsLowerHex64(GetDeviceKeyId()));
  testing::internal::GetCapturedStdout();
}

// Writes bytes to a file of the test folder.
std::string WriteBytes(const testsupport::TempFolder& folder, const std::string& name, const std::string& bytes) {
  std::string path = folder / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// DER INTEGER of a big-endian unsigned value.
std::string DerInteger(const uint8_t* bytes, size_t n) {
  size_t i = 0;
  while (i + 1 < n && bytes[i] == 0) ++i;
  std::string v(reinterpret_cast<const char*>(bytes + i), n - i);
  if (static_cast<uint8_t>(v[0]) & 0x80) v.insert(v.begin(), '\0');
  return std::string("\x02", 1) + static_cast<char>(v.size()) + v;
}

// The signature checked by the openssl command line over a public key built from X and Y
// alone, so nothing of the host's own encoding is trusted.
TEST_F(DeviceKeyTest, SignaturesVerifyWithTheOpensslCommandLine) {
  testing::internal::CaptureStdout();
  std::string keyId = GetDeviceKeyId();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(IsLowerHex64(keyId));
  DeviceKeyPublicXY xy = GetDeviceKeyPublicXY();
  ASSERT_TRUE(xy.ok);
  // SubjectPublicKeyInfo of a P-256 key: a fixed prefix, then 04 || X || Y.
  static const uint8_t kSpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                        0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
  std::string spki(reinterpret_cast<const char*>(kSpkiPrefix), sizeof kSpkiPrefix);
  spki.append(xy.x.begin(), xy.x.end());
  spki.append(xy.y.begin(), xy.y.end());
  std::string pub = WriteBytes(folder_, "pub.der", spki);

  // Signed exactly as received: an unusual spacing and key order must not be re-serialised.
  std::string clientData = ValidClientData(keyId).dump(1);
  std::set<std::string> signatures;
  for (int i = 0; i < 2; ++i) {
    json reply = Sign(keyId, clientData);
    ASSERT_TRUE(reply.contains("data")) << reply.dump();
    std::string b64 = reply["data"]["signature"];
    std::vector<uint8_t> sig = Base64Decode(b64);
    ASSERT_EQ(sig.size(), 64u);
    signatures.insert(b64);
    std::string body = DerInteger(sig.data(), 32) + DerInteger(sig.data() + 32, 32);
    std::string der = std::string("\x30", 1) + static_cast<char>(body.size()) + body;
    std::string sigPath = WriteBytes(folder_, "sig.der", der);
    std::string dataPath = WriteBytes(folder_, "data.txt", clientData);
    std::string cmd = "openssl dgst -sha256 -verify " + pub + " -keyform DER -signature " + sigPath + " " +
                      dataPath + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[256] = {0};
    size_t n = fread(out, 1, sizeof out - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(out, n), "Verified OK\n");
  }
  EXPECT_EQ(signatures.size(), 2u);  // random nonces
}

TEST_F(DeviceKeyTest, IdentityRequestAnswersTheDevicesValues) {
  ReplyCatcher catcher;
  testing::internal::CaptureStdout();
  GetAuthDeviceIdentityWorker(catcher.Make(), 3);
  testing::internal::GetCapturedStdout();
  json expected = {{"id", 3},
                   {"data",
                    {{"keyId", GetDeviceKeyId()},
                     {"platform", PluginPlatformName()},
                     {"installId", LoadOrCreateInstallationId()},
                     {"nativeVersion", GetExeProductVersion()}}}};
  ASSERT_EQ(catcher.texts.size(), 1u);
  EXPECT_EQ(catcher.texts[0], expected.dump());
}

TEST_F(DeviceKeyTest, ChallengeRequestErrors) {
  testing::internal::CaptureStdout();
  std::string keyId = GetDeviceKeyId();
  testing::internal::GetCapturedStdout();
  const std::string earlierDevice(64, 'a');
  struct Case {
    json payload;
    std::string error;
  } cases[] = {
      // The request's key id is compared before the client data is looked at.
      {{{"keyId", earlierDevice}, {"clientData", "garbage"}}, "keyId mismatch"},
      {{{"clientData", ValidClientData(keyId).dump()}}, "keyId mismatch"},
      {{{"keyId", keyId}}, "clientData rejected"},
      {{{"keyId", keyId}, {"clientData", ValidClientData(earlierDevice).dump()}}, "keyId mismatch"},
      {{{"keyId", 1}, {"clientData", "x"}}, "invalid parameter type: keyId"},
      {{{"keyId", keyId}, {"clientData", json::object()}}, "invalid parameter type: clientData"},
  };
  for (const Case& c : cases) {
    ReplyCatcher catcher;
    SignAuthDeviceChallengeWorker(catcher.Make(), 1, c.payload);
    EXPECT_EQ(catcher.texts, std::vector<std::string>{MakeRpcReply(1, "error", c.error)}) << c.payload.dump();
  }
}

TEST(DeviceClientDataTest, ChecksInOrder) {
  const std::string k = "kid", i = "iid", v = "1.2.3.4";
  json good = {{"purpose", "qvn-account-device-v1"}, {"keyId", k}, {"installId", i}, {"nativeVersion", v}};
  auto with = [&](const char* key, json value) {
    json j = good;
    j[key] = value;
    return j.dump();
  };
  auto without = [&](const char* key) {
    json j = good;
    j.erase(key);
    return j.dump();
  };
  // Padded with a member that is not examined, to an exact length.
  auto padded = [&](size_t length) {
    json j = good;
    j["pad"] = "";
    std::string base = j.dump();
    j["pad"] = std::string(length - base.size(), 'p');
    return j.dump();
  };
  struct Case {
    std::string clientData;
    std::string keyId, installId, version;
    std::string error;
  } cases[] = {
      {good.dump(), k, i, v, ""},
      {padded(8192), k, i, v, ""},
      {padded(8193), k, i, v, "clientData rejected"},
      {"", k, i, v, "clientData rejected"},
      {good.dump(), "", i, v, "device identity unavailable"},
      {good.dump(), k, "", v, "device identity unavailable"},
      {good.dump(), k, i, "", "device identity unavailable"},
      {"{not json", k, i, v, "clientData rejected"},
      {"[1,2]", k, i, v, "clientData rejected"},
      {"\"text\"", k, i, v, "clientData rejected"},
      {with("purpose", "other"), k, i, v, "invalid purpose"},
      {without("purpose"), k, i, v, "invalid purpose"},
      {with("keyId", "other"), k, i, v, "keyId mismatch"},
      {with("installId", "other"), k, i, v, "installId mismatch"},
      {with("nativeVersion", "9"), k, i, v, "nativeVersion mismatch"},
      {without("nativeVersion"), k, i, v, "nativeVersion mismatch"},
      {with("platform", PluginPlatformName()), k, i, v, ""},
      {with("platform", 7), k, i, v, ""},
      {with("platform", "windows-x"), k, i, v, "platform mismatch"},
      {with("keyId", 5), k, i, v, "clientData rejected"},
      {with("purpose", nullptr), k, i, v, "clientData rejected"},
      {with("installId", json::array()), k, i, v, "clientData rejected"},
      {with("nativeVersion", 1.2), k, i, v, "clientData rejected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckDeviceClientData(c.clientData, c.keyId, c.installId, c.version), c.error)
        << c.clientData.substr(0, 80) << " (" << c.clientData.size() << " bytes)";
  }
}

TEST(DeviceKeyFormatTest, StatusTextIsEightUpperCaseHexDigits) {
  EXPECT_EQ(FormatHresultText(0), "0x00000000");
  EXPECT_EQ(FormatHresultText(0x8009000f), "0x8009000F");
}

}  // namespace
