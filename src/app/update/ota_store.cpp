#include "app/update/ota_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/assets/asset_pack.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

constexpr size_t kMaxMetaBytes = 64 * 1024;
constexpr const char kFinalizingPrefix[] = "finalizing-";
constexpr const char kNewActivePrefix[] = "active.new-";
constexpr const char kOldActivePrefix[] = "active.old-";
constexpr const char kClearedPrefix[] = "cleared-";

std::string UnderOta(const char* name) {
  std::string root = GetOtaRoot();
  return root.empty() ? std::string() : platform::JoinPath(root, name);
}
std::string UnderActive(const char* name) {
  std::string active = GetOtaActiveDir();
  return active.empty() ? std::string() : platform::JoinPath(active, name);
}

std::mutex& StoreMutex() {
  static auto* m = new std::mutex;  // never destroyed: workers may run during exit
  return *m;
}

std::string RandomSuffix() {
  uint8_t bytes[8];
  if (!platform::RandomBytes(bytes, sizeof bytes)) return {};
  return HexLower(bytes, sizeof bytes);
}

bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether a name in a pack folder is one the store writes there: a pack, its meta.json, or the
// temporary file of a meta.json write cut off by a kill.
bool IsPackFolderName(const std::string& name) {
  return name == "web.pack" || name == "ota.pack" || name == "meta.json" ||
         platform::AtomicWriteTargetOf(name) == "meta.json";
}

// Deletes a pack folder of the store: the names the store writes there, then the folder. What
// else it holds is not the store's to delete: the folder then stays; so does anything that is
// not a real folder (nothing is deleted through a link). 0, or the errno that kept it: ENOTDIR
// for a link, ENOTEMPTY for a folder holding files of someone else's, or the errno of a
// deletion that failed.
int RemovePackFolder(const std::string& folder) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  int failed = 0;
  for (const std::string& name : platform::ListDirectory(folder)) {
    if (IsPackFolderName(name) && unlink(platform::JoinPath(folder, name).c_str()) != 0 && errno != ENOENT &&
        failed == 0) {
      failed = errno;
    }
  }
  if (failed != 0) return failed;
  return rmdir(folder.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

bool HoldsWhatIsNotTheStores(int removalError) {
  return removalError == ENOTDIR || removalError == ENOTEMPTY || removalError == EEXIST;
}

void LogKeptFolder(const std::string& folder, int error) {
  const std::string cause = error == ENOTDIR                   ? "it is not a folder of its own"
                            : HoldsWhatIsNotTheStores(error) ? "it holds files that are not the update store's"
                                                             : platform::DiskErrorCause(error);
  LogPrintf("[ota] kept %s: %s\n", folder.c_str(), cause.c_str());
}

// Deletes a folder the store set aside, saying why when it has to keep it.
void RemoveSetAsideFolder(const std::string& folder) {
  if (int error = RemovePackFolder(folder); error != 0) LogKeptFolder(folder, error);
}

// A swap without exchange moves the active folder aside before the new one takes its place: a
// kill between the two leaves no active folder, and the pack in use aside. It goes back (a
// finalise that never answered changed nothing), and the name it gets again is flushed.
void RestoreActiveSetAside(const std::string& root) {
  const std::string active = GetOtaActiveDir();
  struct stat st {};
  if (lstat(active.c_str(), &st) == 0 || errno != ENOENT) return;
  for (const std::string& name : platform::ListDirectory(root)) {
    const std::string aside = platform::JoinPath(root, name);
    if (name.rfind(kOldActivePrefix, 0) != 0 || !platform::IsRealFolder(aside) ||
        !platform::PathExists(platform::JoinPath(aside, "meta.json"))) {
      continue;
    }
    if (rename(aside.c_str(), active.c_str()) == 0) {
      platform::SyncPath(root);
      LogPrintf("[ota] put back the active pack an interrupted update had set aside: %s\n", aside.c_str());
    }
    return;
  }
}

// What an earlier run left when it was killed in the middle of a finalise or a clear, and with
// downloads set its download files as well (only at start-up: later one may be a live check's).
void RemoveLeftovers(const std::string& root, bool downloads = false) {
  RestoreActiveSetAside(root);
  for (const std::string& name : platform::ListDirectory(root)) {
    const std::string path = platform::JoinPath(root, name);
    if (name.rfind(kNewActivePrefix, 0) == 0 || name.rfind(kOldActivePrefix, 0) == 0 ||
        name.rfind(kClearedPrefix, 0) == 0) {
      RemoveSetAsideFolder(path);
    } else if (name.rfind(kFinalizingPrefix, 0) == 0 || (downloads && name.rfind(kOtaDownloadPrefix, 0) == 0)) {
      unlink(path.c_str());
    }
  }
}

// Puts the prepared folder in the active one's place in one step. renameat2 with
// RENAME_EXCHANGE swaps the two folders atomically; where the file system cannot, the old
// folder is moved aside first (a crash in that short gap leaves the built-in pack in use). On
// success *replaced names the folder that now holds the old pack ("" when there was none): the
// caller deletes it once the exchange is flushed.
bool SwapInActive(const std::string& prepared, const std::string& active, const std::string& root,
                  std::string* replaced, int* err) {
  replaced->clear();
  struct stat st {};
  if (lstat(active.c_str(), &st) != 0) {
    if (rename(prepared.c_str(), active.c_str()) == 0) return true;
    *err = errno;
    return false;
  }
  if (renameat2(AT_FDCWD, prepared.c_str(), AT_FDCWD, active.c_str(), RENAME_EXCHANGE) == 0) {
    *replaced = prepared;  // now the old active folder
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    *err = errno;
    return false;
  }
  std::string aside = platform::JoinPath(root, std::string(kOldActivePrefix) + RandomSuffix());
  if (rename(active.c_str(), aside.c_str()) != 0) {
    *err = errno;
    return false;
  }
  if (rename(prepared.c_str(), active.c_str()) != 0) {
    *err = errno;
    rename(aside.c_str(), active.c_str());
    return false;
  }
  *replaced = aside;
  return true;
}

// The file parses as the asset loader parses a pack of this kind; a full pack replaces every
// page file, so it must also serve the start page, as the loader asks of it.
bool IsUsablePack(const std::string& path, bool overlay) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, bytes)) return false;
  AssetPack probe{AssetPackSources{}};
  if (overlay) return probe.ParseOverlay(bytes.data(), bytes.size());
  return probe.Parse(bytes.data(), bytes.size()) && probe.ServesStartPage();
}

std::string SyncFailure(int error) {
  return platform::WithCause("failed to flush the update store", platform::DiskErrorCause(error));
}

OtaStoreResult Fail(const std::string& error, bool log) {
  if (log) LogPrintf("[ota] Finalize FAILED: %s\n", error.c_str());
  return {false, error};
}

OtaStoreResult ClearFailed(const std::string& error) {
  LogPrintf("[ota] Clear FAILED: %s\n", error.c_str());
  return {false, error};
}

}  // namespace

std::string GetOtaRoot() {
  std::string base = platform::LocalAppDataDir();
  if (base.empty()) return {};
  return platform::JoinPath(platform::JoinPath(base, "Quorvane"), "ota");
}

std::string OtaRootUnresolvedCause() {
  return std::string("could not resolve the data folder (") + platform::kLocalAppDataRule +
         "): neither is set to an absolute path";
}

std::string GetOtaStagingPath() { return UnderOta("staging.qvnpack"); }
std::string GetOtaActiveDir() { return UnderOta("active"); }
std::string GetOtaWebPackPath() { return UnderActive("web.pack"); }
std::string GetOtaOverlayPackPath() { return UnderActive("ota.pack"); }
std::string GetOtaMetaPath() { return UnderActive("meta.json"); }

std::string ReadOtaMetaString(const std::string& metaPath, const char* member) {
  if (metaPath.empty()) return {};
  std::string text;
  if (!platform::ReadFile(metaPath, &text, kMaxMetaBytes)) return {};
  nlohmann::json meta = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!meta.is_object()) return {};
  auto it = meta.find(member);
  if (it == meta.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string ReadOtaMetaVersion() { return ReadOtaMetaString(GetOtaMetaPath(), "version"); }
std::string ReadOtaMetaKind() { return ReadOtaMetaString(GetOtaMetaPath(), "kind"); }

std::string HashFileSha256(const std::string& path) {
  uint8_t digest[32];
  if (path.empty() || !platform::Sha256File(path, digest)) return {};
  return HexLower(digest, sizeof digest);
}

void CreateDirectoryTree(const std::string& path) {
  if (!path.empty()) platform::CreateDirectories(path, 0700);
}

OtaStoreResult FinalizeOtaFile(const std::string& file, const std::string& expectedSha256,
                               const std::string& version, const std::string& kind) {
  std::string canonical;
  if (EqualsIgnoringAsciiCase(kind, "full")) {
    canonical = "full";
  } else if (EqualsIgnoringAsciiCase(kind, "overlay")) {
    canonical = "overlay";
  } else {
    return Fail("unsupported OTA kind: " + kind, false);
  }
  const std::string root = GetOtaRoot();
  const std::string active = GetOtaActiveDir();
  if (file.empty() || root.empty() || active.empty()) return Fail("could not resolve %LOCALAPPDATA%", false);

  std::lock_guard<std::mutex> lock(StoreMutex());
  CreateDirectoryTree(root);
  RemoveLeftovers(root);
  // From here on no other writer of the file's name can change what is hashed and moved.
  const std::string suffix = RandomSuffix();
  const std::string mine = platform::JoinPath(root, std::string(kFinalizingPrefix) + suffix);
  std::string actual;
  if (!suffix.empty() && rename(file.c_str(), mine.c_str()) == 0) actual = HashFileSha256(mine);
  if (actual.empty()) {
    unlink(mine.c_str());
    unlink(file.c_str());
    return Fail("failed to hash staged file (missing or unreadable)", false);
  }
  if (!EqualsIgnoringAsciiCase(actual, expectedSha256)) {
    unlink(mine.c_str());
    return Fail("sha256 mismatch: expected " + expectedSha256 + " got " + actual, true);
  }
  // A pack the loader cannot use would still name its version in meta.json, and every later
  // check would take that version as installed.
  if (!IsUsablePack(mine, canonical == "overlay")) {
    unlink(mine.c_str());
    return Fail("staged file is not a usable " + canonical + " pack", true);
  }

  // The new active folder is built beside the old one and swapped in whole: the old pack goes
  // away only once the new one is in place, and meta.json always describes the pack beside it.
  const std::string prepared = platform::JoinPath(root, std::string(kNewActivePrefix) + suffix);
  const std::string target = platform::JoinPath(prepared, canonical == "overlay" ? "ota.pack" : "web.pack");
  if (!platform::CreateDirectory(prepared, 0700) || rename(mine.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(mine.c_str());
    RemovePackFolder(prepared);
    return Fail("MoveFileExW failed, code=" + std::to_string(err), true);
  }
  // The staged bytes came from the page or the download, neither of which flushed them for us.
  if (int error = platform::SyncPath(target); error != 0) {
    RemovePackFolder(prepared);
    return Fail(SyncFailure(error), true);
  }
  nlohmann::json meta = {{"version", version}, {"sha256", actual}, {"kind", canonical}};
  std::string metaText = meta.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  int err = 0;
  // Flushing meta.json's folder also makes the pack's rename into it durable.
  if (!platform::WriteFileAtomic(platform::JoinPath(prepared, "meta.json"), metaText, 0600, true, &err)) {
    RemovePackFolder(prepared);
    return Fail(platform::WithCause("failed to write meta.json", platform::DiskErrorCause(err)), true);
  }
  std::string replaced;
  if (!SwapInActive(prepared, active, root, &replaced, &err)) {
    RemovePackFolder(prepared);
    return Fail("MoveFileExW failed, code=" + std::to_string(err), true);
  }
  // The swap is a rename in the root: until the root is flushed, a power loss may undo it, and
  // the old pack must then still be there. Unflushed, it stays for the start-up sweep.
  if (int error = platform::SyncPath(root); error != 0) return Fail(SyncFailure(error), true);
  if (!replaced.empty()) RemoveSetAsideFolder(replaced);
  LogPrintf("[ota] Finalize OK: version=%s kind=%s sha256=%s\n", version.c_str(), canonical.c_str(), actual.c_str());
  return {true, ""};
}

OtaStoreResult FinalizeOtaUpdate(const std::string& expectedSha256, const std::string& version,
                                 const std::string& kind) {
  return FinalizeOtaFile(GetOtaStagingPath(), expectedSha256, version, kind);
}

OtaStoreResult ClearOtaUpdate() {
  const std::string root = GetOtaRoot();
  if (root.empty()) return {true, ""};
  std::lock_guard<std::mutex> lock(StoreMutex());
  // The active folder leaves its place in one rename, so a kill or a power loss finds the pack
  // with its meta.json or neither, never a meta.json that names a pack no longer there.
  const std::string suffix = RandomSuffix();
  if (suffix.empty()) return ClearFailed("failed to clear the update store: no random source");
  const std::string active = GetOtaActiveDir();
  const std::string aside = platform::JoinPath(root, std::string(kClearedPrefix) + suffix);
  const bool tookActive = rename(active.c_str(), aside.c_str()) == 0;
  if (!tookActive && errno != ENOENT) {
    return ClearFailed(platform::WithCause("failed to clear the update store", platform::DiskErrorCause(errno)));
  }
  const bool tookStaging = unlink(GetOtaStagingPath().c_str()) == 0;
  if (!tookStaging && errno != ENOENT) {
    return ClearFailed(platform::WithCause("failed to remove the staged update", platform::DiskErrorCause(errno)));
  }
  // Until the root is flushed a power loss may bring the pack back; unflushed, the folder set
  // aside stays for the start-up sweep.
  if (tookActive || tookStaging) {
    if (int error = platform::SyncPath(root); error != 0) return ClearFailed(SyncFailure(error));
  }
  // A folder that holds more than the pack goes back with what is left in it; a link goes back
  // as it was, and nothing of what it leads to is the store's to delete. A pack that cannot be
  // deleted now is out of its place for good all the same: the start-up sweep deletes it later.
  if (int error = tookActive ? RemovePackFolder(aside) : 0; error != 0) {
    if (!HoldsWhatIsNotTheStores(error)) {
      LogKeptFolder(aside, error);
    } else {
      rename(aside.c_str(), active.c_str());
      LogKeptFolder(active, error);
      if (error == ENOTDIR) {
        return ClearFailed("failed to clear the update store: its active folder is not a folder of its own");
      }
    }
  }
  rmdir(root.c_str());  // only when nothing else is in it
  LogPrintf("[ota] Clear done\n");
  return {true, ""};
}

void SweepOtaLeftovers() {
  const std::string root = GetOtaRoot();
  if (root.empty()) return;
  std::lock_guard<std::mutex> lock(StoreMutex());
  RemoveLeftovers(root, /*downloads=*/true);
}
