#include "bridge/identity/installation_id.h"

#include <sys/stat.h>

#include <cerrno>

#include <mutex>

#include "base/constants.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/version.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/protect.h"

namespace {

constexpr const char kDescription[] = "Quorvane installation";

struct ProcessId {
  std::mutex mutex;
  std::string made;  // the id this process made when the file held none
  bool saveFailureLogged = false;
  bool fileUnreadable = false;  // the file was there but unreadable: made is this run's id
};
ProcessId& Made() {
  static auto* p = new ProcessId;
  return *p;
}

bool IsValidId(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string RandomHex16() {
  uint8_t bytes[16];
  if (!platform::RandomBytes(bytes, sizeof bytes)) return {};
  return HexLower(bytes, sizeof bytes);
}

}  // namespace

std::string InstallationIdPath() {
  std::string appData = platform::LocalAppDataDir();
  if (appData.empty()) return {};
  std::string folder = platform::JoinPath(appData, "Quorvane");
  platform::CreateDirectories(folder, 0700);
  chmod(folder.c_str(), 0700);
  return platform::JoinPath(folder, "installation-id.bin");
}

bool SaveInstallationId(const std::string& path, const std::string& id, int* errorOut) {
  int error = 0;
  std::string blob;
  if (platform::ProtectData(id, kDescription, &blob) && platform::WriteFileAtomic(path, blob, 0600, true, &error)) {
    // The data folder may have been made for this file: its own name must last as well.
    const std::string folder = path.substr(0, path.find_last_of('/'));
    if ((error = platform::SyncParentFolder(folder)) == 0) return true;
  }
  if (errorOut) *errorOut = error;
  return false;
}

std::string LoadOrCreateInstallationId() {
  const std::string path = InstallationIdPath();
  ProcessId& made = Made();
  std::lock_guard<std::mutex> lock(made.mutex);
  if (made.fileUnreadable) return made.made;  // every reader of this run gets the one id
  std::string blob, plain;
  int readError = ENOENT;
  if (!path.empty() && platform::ReadFile(path, &blob, 1 << 16, &readError) && platform::UnprotectData(blob, &plain) &&
      IsValidId(plain)) {
    return plain;
  }
  if (made.made.empty()) {
    made.made = RandomHex16();
    if (made.made.empty()) return {};
  }
  // A file that is there but cannot be read now (a failing disk, no descriptor left) may still
  // hold the id: it is kept, and this run makes do with an id of its own. Only a missing file,
  // or one whose content is not an id of this user's, is replaced.
  if (readError != 0 && readError != ENOENT) {
    made.fileUnreadable = true;
    LogPrintf("[identity] installation id file kept, it could not be read: %s\n",
              platform::DiskErrorCause(readError).c_str());
    return made.made;
  }
  int error = 0;
  if (!path.empty() && !SaveInstallationId(path, made.made, &error) && !made.saveFailureLogged) {
    // The id still holds for this run; the next one will make another.
    made.saveFailureLogged = true;
    LogPrintf("[identity] installation id not saved: %s\n",
              error != 0 ? platform::DiskErrorCause(error).c_str() : "protection failed");
  }
  return made.made;
}

std::string MakeSessionHandle() { return RandomHex16(); }

void ResetInstallationIdForTesting() {
  std::lock_guard<std::mutex> lock(Made().mutex);
  Made().made.clear();
  Made().fileUnreadable = false;
}
