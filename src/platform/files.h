#pragma once
// Whole-file reads and crash-safe writes, and the words for a failed open. Stateless: any
// thread; every descriptor opened here is closed before the call returns.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Reads the whole file; false when it cannot be opened or read, is not a regular file or is
// larger than maxBytes. The open never waits (a FIFO planted at the path fails at once). On
// failure *errorOut (when given) is the errno of the open or read that failed, or 0 when the
// file is there but not a regular file of at most maxBytes.
bool ReadFile(const std::string& path, std::string* out, size_t maxBytes = size_t(1) << 30, int* errorOut = nullptr);

// Whether a file may be trusted for content that the host runs (web packs): a regular file
// owned by this user or by root and writable by no one else. whyNot says what is wrong.
struct FileTrust {
  bool trusted = false;
  std::string whyNot;  // "not a regular file", "owned by another user", "writable by others"
};

// Reads the whole file like ReadFile, but only when the opened file itself (not whatever the
// path names a moment later) is trusted in the sense above.
bool ReadTrustedFile(const std::string& path, std::string* out, size_t maxBytes, FileTrust* trust);

// Writes data to a temporary file in the same folder (named path + kTempInfix + random hex),
// flushes it, renames it over path and flushes the folder, so readers see the old or the new
// content, never a part, and a true return survives a crash or a power loss. The file gets
// the given mode. durable = false skips both flushes: for files that are rewritten whenever
// they differ, so a crash that tears one costs only the next write. On failure the temporary
// file is removed and *errorOut (when given) holds the errno of the step that failed.
bool WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0644, bool durable = true,
                     int* errorOut = nullptr);

// Creates the file (it must not exist yet) with the given mode and writes data, flushed to the
// disk unless durable is false. Returns 0, or the errno of the step that failed, the file then
// removed. The name it gets in its folder is not flushed: that is the caller's.
int WriteNewFile(const std::string& path, const std::string& data, unsigned mode = 0644, bool durable = true);

// What every temporary file of WriteFileAtomic carries in its name, so that start-up can tell
// a killed run's leftovers from real files.
inline constexpr const char kTempInfix[] = ".tmp-";
// The lowercase hex digits that follow kTempInfix in WriteFileAtomic's temporary names.
inline constexpr size_t kTempSuffixDigits = 12;

// The stem of a temporary name: name is the stem, kTempInfix and tailLength characters that
// tailChar accepts; "" when it is not of that shape.
std::string TempNameStem(const std::string& name, size_t tailLength, bool (*tailChar)(char));
// The name whose WriteFileAtomic temporary file is named `name` (that name, kTempInfix and
// kTempSuffixDigits lowercase hex digits), or "" when `name` is not of that shape.
std::string AtomicWriteTargetOf(const std::string& name);
// Start-up, under the instance lock: removes the regular files of folder whose names
// isTemporary accepts, the temporary files of writes that a kill cut off there, logging each;
// returns how many it removed. Nothing else in the folder is touched.
int RemoveInterruptedWriteFiles(const std::string& folder, const std::function<bool(const std::string&)>& isTemporary);
// The same for the temporary files of WriteFileAtomic(path, ...) for each of paths: the names
// beside a path made of its name, kTempInfix and kTempSuffixDigits lowercase hex digits. Each
// folder is listed once, however many of the paths are in it.
int RemoveInterruptedAtomicWrites(const std::vector<std::string>& paths);

// Flushes a file's or a folder's content and metadata to the disk (fsync). Returns 0, or the
// errno of the open or the flush.
int SyncPath(const std::string& path);

// Flushes every file and folder under folder, and folder itself: for a tree written first and
// flushed once, which costs far less than a flush after each file. 0, or the first errno.
int SyncTree(const std::string& folder);

// Flushes the folder that holds path, so a rename or a new name in it survives a power loss.
int SyncParentFolder(const std::string& path);

// Writes every byte to the descriptor, retrying short writes and interruptions.
bool WriteAll(int fd, const void* data, size_t length);

// Appends to a file (created 0644, emptied first when truncate is set). The open never waits
// for a reader, so a FIFO without one fails at once instead of blocking the caller.
struct FileAppendResult {
  int openError = 0;  // errno of a failed open, 0 when it opened
  bool ok = false;    // opened, written and closed
};
FileAppendResult AppendToFile(const std::string& path, const void* data, size_t length, bool truncate);

// True when the path names something that exists.
bool PathExists(const std::string& path);
// True when the path names a folder of its own: never a symbolic link, whatever it leads to.
bool IsRealFolder(const std::string& path);

// Removes path and everything under it, without following links; what cannot be removed stays
// (callers sweep it again later).
void RemoveTree(const std::string& path);

// What a failed open of a file means to its user, in words ("no such file or folder", "is a
// folder", "permission denied", ...), for the error numbers a user can act on; "" for any other.
std::string FileErrorCause(int errnoValue);
// The words for a failed write, rename or flush: FileErrorCause's words where it has them,
// else the system's own text for the errno ("input/output error"); never "".
std::string DiskErrorCause(int errnoValue);
// An error text with its cause: text + ": " + cause, or text alone when cause is "".
std::string WithCause(const std::string& text, const std::string& cause);

}  // namespace platform
