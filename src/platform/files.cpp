/*
 * Reads whole files, writes files by a temporary name and a rename, sweeps the temporaries that a
 * killed run left behind, flushes files and folders, and turns errno values into words.
 * WriteFileAtomic is built from WriteNewFile, rename and SyncParentFolder, in that order.
 * RemoveInterruptedAtomicWrites groups its paths by folder and hands each folder to
 * RemoveInterruptedWriteFiles. That sweep recognises leftovers through AtomicWriteTargetOf, which
 * uses TempNameStem. No state is shared between calls.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/log.h"
#include "base/strings.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// The folder part of path: "/" for a name in the root, "" when path names no folder.
std::string FolderPartOf(const std::string& path) {
  // For example, "a/b.txt" gives "a", "/b.txt" gives "/" because the slash is at 0, and "b.txt"
  // gives "".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The checks run in order and only the first failure is reported. Root ownership is accepted like
// the effective user's own.
FileTrust TrustOf(const struct stat& st) {
  FileTrust trust;
  if (!S_ISREG(st.st_mode)) {
    trust.whyNot = "not a regular file";
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    trust.whyNot = "owned by another user";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    trust.whyNot = "writable by others";
  } else {
    trust.trusted = true;
  }
  return trust;
}

// Reads what fd holds, at most maxBytes; the file was checked to be regular.
bool ReadAllFrom(int fd, size_t maxBytes, std::string* out) {
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    // The check comes before the append, so data never grows past maxBytes. This return leaves
    // errno untouched, and ReadFile relies on that to report 0 for a file that grew.
    if (data.size() + static_cast<size_t>(n) > maxBytes) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  *out = std::move(data);
  return true;
}

// Opens for reading without ever waiting on a FIFO or device; fills st.
UniqueFd OpenForReading(const std::string& path, struct stat* st) {
  // With O_NONBLOCK, a FIFO with no writer opens at once and is then rejected as not regular.
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // fstat works on the descriptor, so every later check applies to the file actually opened, not
  // to whatever the path names afterwards.
  if (!fd || fstat(fd.get(), st) != 0) return UniqueFd();
  return fd;
}

}  // namespace

bool ReadFile(const std::string& path, std::string* out, size_t maxBytes, int* errorOut) {
  auto fail = [&](int error) {
    if (errorOut) *errorOut = error;
    return false;
  };
  struct stat st {};
  UniqueFd fd = OpenForReading(path, &st);
  if (!fd) return fail(errno);
  // The size is checked before any read, so an oversized file costs no reading. Error 0 marks
  // "there, but not acceptable" apart from an open failure.
  if (!S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > maxBytes) return fail(0);
  errno = 0;  // stays 0 when the file grew past maxBytes while it was read
  if (!ReadAllFrom(fd.get(), maxBytes, out)) return fail(errno);
  return true;
}

bool ReadTrustedFile(const std::string& path, std::string* out, size_t maxBytes, FileTrust* trust) {
  *trust = FileTrust{};
  struct stat st {};
  UniqueFd fd = OpenForReading(path, &st);
  if (!fd) return false;
  *trust = TrustOf(st);
  // Trust comes from the fstat of this same descriptor, so the bytes read are from the file that
  // was judged.
  if (!trust->trusted || static_cast<unsigned long long>(st.st_size) > maxBytes) return false;
  return ReadAllFrom(fd.get(), maxBytes, out);
}

int WriteNewFile(const std::string& path, const std::string& data, unsigned mode, bool durable) {
  // O_EXCL makes an existing file fail with EEXIST instead of being overwritten.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return errno;
  int error = 0;
  // fchmod sets the exact mode, which the umask may have narrowed at open.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0 || !WriteAll(fd, data.data(), data.size()) ||
      (durable && fsync(fd) != 0)) {
    // EIO stands in when the failing step left errno at 0.
    error = errno != 0 ? errno : EIO;
  }
  // A close error is kept only when no earlier step failed, so the first cause is reported.
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) unlink(path.c_str());
  return error;
}

bool WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode, bool durable, int* errorOut) {
  auto fail = [&](int error) {
    if (errorOut) *errorOut = error;
    return false;
  };
  // Half as many random bytes as hex digits: 6 bytes give 12 digits, so "cfg.json" gets a
  // temporary such as "cfg.json.tmp-" followed by 12 digits.
  uint8_t rnd[kTempSuffixDigits / 2];
  if (!RandomBytes(rnd, sizeof rnd)) return fail(EIO);
  std::string temp = path + kTempInfix + HexLower(rnd, sizeof rnd);
  int error = WriteNewFile(temp, data, mode, durable);
  // rename replaces path in one step. If it fails, the temporary is removed so that nothing is
  // left beside path.
  if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) {
    error = errno;
    unlink(temp.c_str());
  }
  if (error != 0) return fail(error);
  // The folder is flushed only after the rename, so that the new name itself is on disk.
  if (durable && (error = SyncParentFolder(path)) != 0) return fail(error);
  return true;
}

std::string TempNameStem(const std::string& name, size_t tailLength, bool (*tailChar)(char)) {
  const size_t infix = std::strlen(kTempInfix);
  // The stem must be non-empty. For "a.tmp-0123456789ab" (18 characters, infix 5, tail 12), at = 1
  // and the stem is "a".
  if (name.size() <= infix + tailLength) return "";
  const size_t at = name.size() - tailLength - infix;
  if (name.compare(at, infix, kTempInfix) != 0 || !std::all_of(name.begin() + at + infix, name.end(), tailChar)) {
    return "";
  }
  return name.substr(0, at);
}

std::string AtomicWriteTargetOf(const std::string& name) {
  return TempNameStem(name, kTempSuffixDigits, IsLowerHexDigit);
}

int RemoveInterruptedWriteFiles(const std::string& folder, const std::function<bool(const std::string&)>& isTemporary) {
  int removed = 0;
  for (const std::string& name : ListDirectory(folder)) {
    if (!isTemporary(name)) continue;
    const std::string path = JoinPath(folder, name);
    struct stat st {};
    // lstat keeps symbolic links and non-regular entries out of the sweep, even when their names
    // match.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0) {
      LogPrintf("[main] removed the temporary file of an interrupted write: %s\n", path.c_str());
      ++removed;
    }
  }
  return removed;
}

int RemoveInterruptedAtomicWrites(const std::vector<std::string>& paths) {
  // Each folder is listed once, for every name written in it.
  std::map<std::string, std::set<std::string>> namesByFolder;
  for (const std::string& path : paths) {
    const std::string folder = FolderPartOf(path);
    // A bare name with no folder part is not grouped, so no folder is swept for it.
    if (!folder.empty()) namesByFolder[folder].insert(path.substr(path.find_last_of('/') + 1));
  }
  int removed = 0;
  for (const auto& folderNames : namesByFolder) {
    const std::set<std::string>& names = folderNames.second;
    removed += RemoveInterruptedWriteFiles(
        folderNames.first, [&names](const std::string& name) { return names.count(AtomicWriteTargetOf(name)) > 0; });
  }
  return removed;
}

int SyncPath(const std::string& path) {
  // O_RDONLY works for folders and files alike; fsync needs no write access.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return errno;
  return fsync(fd.get()) == 0 ? 0 : errno;
}

int SyncTree(const std::string& folder) {
  std::error_code ec;
  // The error_code overloads report failures through ec instead of throwing.
  std::filesystem::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // symlink_status does not follow links, so links and special files are skipped rather than
    // flushed through.
    const std::filesystem::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status)) continue;
    // The walk stops at the first failing flush and returns its errno.
    if (int error = SyncPath(it->path().string())) return error;
  }
  if (ec) return ec.value();
  // The root is flushed last, after everything below it.
  return SyncPath(folder);
}

int SyncParentFolder(const std::string& path) {
  const std::string folder = FolderPartOf(path);
  return SyncPath(folder.empty() ? "." : folder);
}

bool WriteAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // a write that takes nothing would loop for ever
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

FileAppendResult AppendToFile(const std::string& path, const void* data, size_t length, bool truncate) {
  FileAppendResult result;
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : 0);
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) {
    result.openError = errno;
    return result;
  }
  result.ok = WriteAll(fd, data, length);
  // A failed close also clears ok, while openError stays 0.
  if (close(fd) != 0) result.ok = false;
  return result;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool IsRealFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // Errors are ignored here; whatever could not be removed simply stays.
  std::filesystem::remove_all(path, ec);
}

std::string FileErrorCause(int errnoValue) {
  switch (errnoValue) {
    case ENOENT: return "no such file or folder";
    case EISDIR: return "is a folder";
    case ENOTDIR: return "a part of the path is not a folder";
    case EACCES:
    case EPERM: return "permission denied";
    case EROFS: return "read-only file system";
    case ENOSPC:
    case EDQUOT: return "no space left on the disk";
    case ENAMETOOLONG: return "the name is too long";
    case ELOOP: return "too many symbolic links on the path";
    default: return {};
  }
}

std::string DiskErrorCause(int errnoValue) {
  std::string cause = FileErrorCause(errnoValue);
  if (!cause.empty()) return cause;
  if (errnoValue == EIO) return "input/output error";
  // 0 carries no cause, so a fixed text keeps the result from being "".
  if (errnoValue == 0) return "unknown error";
  const char* text = strerrordesc_np(errnoValue);  // thread-safe, unlike strerror
  if (text == nullptr) return "error " + std::to_string(errnoValue);
  cause = text;
  // The text is lowercased so it reads as a continuation after WithCause's ": ".
  for (char& c : cause) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return cause;
}

std::string WithCause(const std::string& text, const std::string& cause) {
  return cause.empty() ? text : text + ": " + cause;
}

}  // namespace platform
