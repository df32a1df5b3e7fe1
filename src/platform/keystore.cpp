/*
 * Keeps each P-256 signing key as an unencrypted PEM file in one folder and serves the key-storage
 * calls over OpenSSL. OpenStorageProvider hands out a SoftwareProvider, unless the test seam's
 * opener is set. OpenKey reads and checks an existing file, while CreatePersistedKey generates a
 * key that exists only in memory. The SoftwareKey that either returns writes itself on Finalize,
 * under a temporary name that link() then publishes. It exports its public point and signs digests
 * from the same EVP_PKEY. SweepInterruptedKeyWrites accepts only names shaped exactly like
 * Finalize's temporary names, so it removes nothing else from the folder.
 */
#include "platform/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>

#include "base/constants.h"
#include "base/locked_slot.h"
#include "base/strings.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// OpenKey passes this as ReadFile's limit when it reads a key file, and a failed read there
// answers kStatusBadData.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;
// A key is written under a temporary name first: kKeyTempPrefix, random hex, kKeyTempSuffix.
constexpr const char kKeyTempPrefix[] = ".key-";
constexpr const char kKeyTempSuffix[] = ".tmp";
// Finalize draws kKeyTempDigits / 2 = 8 random bytes, which become 16 hex characters; the sweep
// matches only names of 5 + 16 + 4 = 25 characters.
constexpr size_t kKeyTempDigits = 16;
constexpr size_t kCoordinateBytes = 32;
// The public blob is two u32 headers (magic, coordinate size) followed by X and Y, which makes 8 +
// 32 + 32 = 72 bytes; a signature is r then s, 64 bytes.
constexpr size_t kPublicBlobBytes = 8 + 2 * kCoordinateBytes;
constexpr size_t kSignatureBytes = 2 * kCoordinateBytes;

// Pkey frees its key on every early return in the code below.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Only 1 to 128 ASCII letters, digits, '-' and '_' pass, so a name holds no '/' or '.'. It cannot
// reach outside the folder or look like a temporary name, which begins with '.'.
bool IsKeyName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A P-256 key, checked: anything else read from a key file counts as damaged.
bool IsP256(EVP_PKEY* pkey) {
  if (!pkey || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) return false;
  // The zeroed buffer leaves a group name that fits NUL-terminated for strcmp.
  char group[64] = {0};
  size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1) {
    return false;
  }
  return std::strcmp(group, "prime256v1") == 0;
}

// Writes one coordinate as exactly 32 big-endian bytes, left-padded with zeros. BN_bn2binpad
// returns -1 when the number needs more room, which makes this false.
bool CoordinateOf(EVP_PKEY* pkey, const char* param, uint8_t* out) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &bn) != 1) return false;
  bool ok = BN_bn2binpad(bn, out, kCoordinateBytes) == static_cast<int>(kCoordinateBytes);
  BN_free(bn);
  return ok;
}

// An empty string means failure, and Finalize answers that with kStatusInternalError.
std::string PemOf(EVP_PKEY* pkey) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  std::string pem;
  if (PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    if (length > 0) pem.assign(data, static_cast<size_t>(length));
  }
  BIO_free(bio);
  return pem;
}

// No passphrase is supplied; any parse failure yields null, which IsP256 rejects.
Pkey PkeyFromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  Pkey pkey(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return pkey;
}

// finalized_ is true for a key opened from disk and false for a new key until Finalize succeeds,
// so a second Finalize answers kStatusInvalidParameter.
class SoftwareKey : public StoredKey {
 public:
  SoftwareKey(Pkey pkey, std::string path, bool finalized)
      : pkey_(std::move(pkey)), path_(std::move(path)), finalized_(finalized) {}

  KeyStatus Finalize() override {
    if (finalized_) return kStatusInvalidParameter;
    std::string pem = PemOf(pkey_.get());
    if (pem.empty()) return kStatusInternalError;
    size_t slash = path_.find_last_of('/');
    std::string folder = path_.substr(0, slash);
    // The temporary file goes in the key's own folder, because link() can only join names on one
    // file system.
    uint8_t suffix[kKeyTempDigits / 2];
    if (!RandomBytes(suffix, sizeof suffix)) return kStatusInternalError;
    std::string temp = folder + "/" + kKeyTempPrefix + HexLower(suffix, sizeof suffix) + kKeyTempSuffix;
    // 0600 from the first byte: the private key is never readable by anyone else, not even
    // for a moment between a write and a chmod.
    UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return kStatusInternalError;
    // The bytes reach the disk before link() lets the key's name point at them.
    bool written = WriteAll(fd.get(), pem.data(), pem.size()) && fsync(fd.get()) == 0;
    fd.Reset();
    KeyStatus status = kStatusSuccess;
    if (!written) {
      status = kStatusInternalError;
    } else if (link(temp.c_str(), path_.c_str()) != 0) {
      status = errno == EEXIST ? kStatusExists : kStatusInternalError;
    }
    // Runs on both outcomes: after a link the key stays reachable under path_, and after a failure
    // no copy of the private key is left behind.
    unlink(temp.c_str());
    if (status != kStatusSuccess) return status;
    // The key's name, and the folder's own (it may have been made for this key), must last
    // before anyone uses the key: a key whose name a power loss could take is not handed out.
    // It was never used, so its name goes again and a later call makes another.
    if (SyncPath(folder) != 0 || SyncParentFolder(folder) != 0) {
      unlink(path_.c_str());
      return kStatusInternalError;
    }
    finalized_ = true;
    return status;
  }

  // *written is set before out is checked, so a call with out == nullptr learns the size (72), and
  // so does a call whose buffer is too short.
  KeyStatus Export(const std::string& blobType, uint8_t* out, size_t capacity, size_t* written) override {
    if (!written) return kStatusInvalidParameter;
    if (blobType != kBlobEccPublic) return kStatusNotSupported;
    *written = kPublicBlobBytes;
    if (!out) return kStatusSuccess;
    if (capacity < kPublicBlobBytes) return kStatusBufferTooSmall;
    // The blob is built locally and copied only once both coordinates are read, so out is
    // untouched when the answer is kStatusBadKey.
    uint8_t blob[kPublicBlobBytes];
    PutLe32(blob, kEcdsaP256PublicMagic);
    PutLe32(blob + 4, kCoordinateBytes);
    if (!CoordinateOf(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_X, blob + 8) ||
        !CoordinateOf(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, blob + 8 + kCoordinateBytes)) {
      return kStatusBadKey;
    }
    std::memcpy(out, blob, sizeof blob);
    return kStatusSuccess;
  }

  // OpenSSL signs into DER, which is parsed back to r and s. Each value is written fixed-width, so
  // an r of 31 significant bytes gets one leading zero byte.
  KeyStatus SignHash(const uint8_t* hash, size_t hashLength, uint8_t* out, size_t capacity,
                     size_t* written) override {
    if (!written || !hash || hashLength == 0) return kStatusInvalidParameter;
    *written = kSignatureBytes;
    if (!out) return kStatusSuccess;
    if (capacity < kSignatureBytes) return kStatusBufferTooSmall;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey_.get(), nullptr);
    if (!ctx) return kStatusNoMemory;
    // Stays a failure unless signing, parsing and both conversions all succeed.
    KeyStatus status = kStatusInternalError;
    unsigned char der[128];
    size_t derLength = sizeof der;
    if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der, &derLength, hash, hashLength) == 1) {
      const unsigned char* p = der;
      ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength));
      if (sig) {
        const BIGNUM* r = nullptr;
        const BIGNUM* s = nullptr;
        ECDSA_SIG_get0(sig, &r, &s);
        if (BN_bn2binpad(r, out, kCoordinateBytes) == static_cast<int>(kCoordinateBytes) &&
            BN_bn2binpad(s, out + kCoordinateBytes, kCoordinateBytes) == static_cast<int>(kCoordinateBytes)) {
          status = kStatusSuccess;
        }
        ECDSA_SIG_free(sig);
      }
    }
    EVP_PKEY_CTX_free(ctx);
    return status;
  }

 private:
  static void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }

  Pkey pkey_;
  std::string path_;
  bool finalized_;
};

class SoftwareProvider : public KeyStorageProvider {
 public:
  explicit SoftwareProvider(std::string folder) : folder_(std::move(folder)) {}

  KeyStatus OpenKey(const std::string& name, std::unique_ptr<StoredKey>* key) override {
    if (!key || !IsKeyName(name) || folder_.empty()) return kStatusInvalidParameter;
    const std::string path = SoftwareKeyPath(folder_, name);
    struct stat st {};
    // lstat separates a missing key (ENOENT: kStatusBadKeyset) from every other failure, which is
    // reported as unreadable data.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? kStatusBadKeyset : kStatusBadData;
    std::string pem;
    if (!ReadFile(path, &pem, kMaxKeyFileBytes)) return kStatusBadData;
    Pkey pkey = PkeyFromPem(pem);
    // Bytes that parse but are not an EC P-256 key count as damaged, just like bytes that do not
    // parse.
    if (!IsP256(pkey.get())) return kStatusBadData;
    *key = std::make_unique<SoftwareKey>(std::move(pkey), path, true);
    return kStatusSuccess;
  }

  KeyStatus CreatePersistedKey(const std::string& algorithm, const std::string& name,
                               std::unique_ptr<StoredKey>* key) override {
    if (!key || !IsKeyName(name) || folder_.empty()) return kStatusInvalidParameter;
    if (algorithm != kAlgorithmEcdsaP256) return kStatusNotSupported;
    // chmod runs as well because the folder may already exist with looser bits.
    if (!CreateDirectories(folder_, 0700) || chmod(folder_.c_str(), 0700) != 0) return kStatusInternalError;
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!pkey) return kStatusInternalError;
    *key = std::make_unique<SoftwareKey>(std::move(pkey), SoftwareKeyPath(folder_, name), false);
    return kStatusSuccess;
  }

 private:
  std::string folder_;
};

// The slot is allocated once and never destroyed, so calls made while statics are torn down still
// find it.
base::LockedSlot<StorageProviderOpener>& Opener() {
  static auto* slot = new base::LockedSlot<StorageProviderOpener>;
  return *slot;
}

}  // namespace

// Empty when there is no local app-data folder, and OpenStorageProvider answers that with
// kStatusInternalError.
std::string SoftwareKeyFolder() {
  std::string appData = LocalAppDataDir();
  if (appData.empty()) return {};
  return JoinPath(JoinPath(appData, kProductFolderName), "Keys");
}

std::string SoftwareKeyPath(const std::string& folder, const std::string& keyName) {
  return JoinPath(folder, keyName + ".pem");
}

// A name must be ".key-", then 16 lowercase hex digits, then ".tmp". The result is whatever
// RemoveInterruptedWriteFiles returns.
int SweepInterruptedKeyWrites(const std::string& folder) {
  const std::string prefix = kKeyTempPrefix, suffix = kKeyTempSuffix;
  return RemoveInterruptedWriteFiles(folder, [&](const std::string& name) {
    return name.size() == prefix.size() + kKeyTempDigits + suffix.size() && name.rfind(prefix, 0) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           IsLowerHex(name.substr(prefix.size(), kKeyTempDigits), kKeyTempDigits);
  });
}

std::unique_ptr<KeyStorageProvider> MakeSoftwareKeyStorageProvider(const std::string& folder) {
  return std::make_unique<SoftwareProvider>(folder);
}

// A set test opener answers for every provider name. Otherwise only the software provider's name
// is served, and any other name, the platform crypto provider included, answers
// kStatusDeviceNotFound.
KeyStatus OpenStorageProvider(const std::string& providerName, std::unique_ptr<KeyStorageProvider>* provider) {
  if (!provider) return kStatusInvalidParameter;
  const StorageProviderOpener opener = Opener().Get();
  if (opener) return opener(providerName, provider);
  if (providerName == kSoftwareKeyStorageProvider) {
    std::string folder = SoftwareKeyFolder();
    if (folder.empty()) return kStatusInternalError;
    *provider = MakeSoftwareKeyStorageProvider(folder);
    return kStatusSuccess;
  }
  // No hardware key storage on this platform.
  return kStatusDeviceNotFound;
}

void SetStorageProviderOpenerForTesting(StorageProviderOpener opener) {
  Opener().Set(std::move(opener));
}

}  // namespace platform
