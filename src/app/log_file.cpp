/*
 * Points standard output at a log file: the one beside the executable is tried first, and only
 * when that fails is the per-user folder created and its log tried. Once attached, the file is
 * made owner-only and its first lines say where the log went.
 */
#include "app/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/constants.h"
#include "base/log.h"
#include "platform/paths.h"

void SetupLogFile() {
  const std::string besideExe = platform::JoinPath(platform::ExecutableDir(), "Quorvane.log");
  const LogAttach first = AttachLogFile(besideExe);
  std::string path = besideExe;
  if (first != LogAttach::kAttached) {
    std::string appData = platform::LocalAppDataDir();
    // With no per-user folder, the function returns before the chmod and the log lines.
    if (appData.empty()) return;
    platform::CreateDirectories(appData);
    std::string folder = platform::JoinPath(appData, kProductFolderName);
    platform::CreateDirectory(folder);
    path = platform::JoinPath(folder, "Quorvane.log");
    if (AttachLogFile(path) != LogAttach::kAttached) return;
  }
  // The log carries the installation id: the user's alone, also when an earlier run left the
  // file readable by others.
  fchmod(STDOUT_FILENO, 0600);
  const bool fallback = first != LogAttach::kAttached;
  LogPrintf("[main] logging to %s%s\n", path.c_str(), fallback ? " (exe directory wasn't writable)" : "");
  if (first == LogAttach::kInUse) {
    LogPrintf("[main] %s is the log of another running host\n", besideExe.c_str());
  }
}
