#pragma once
// The one log call of the whole program. Any thread may log; one process-wide mutex (never
// destroyed, so detached threads may log during exit) keeps lines whole.
#include <string>

// printf-style; every caller passes its own "[tag] " prefix and trailing "\n".
// Returns what the write to standard output returned.
int LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What became of a log file for this run: standard output goes to it; it cannot be opened or is
// not a plain file of this user's (a symlink, a FIFO, a file with another name linked to it); or
// another running process holds it (it is left as it is).
enum class LogAttach { kAttached, kRefused, kInUse };

// Sends standard output to path (emptied, unbuffered, starting with a BOM), holding an advisory
// lock on it until the process ends, and remembers it. Mirrors to standard error when that is a
// terminal.
LogAttach AttachLogFile(const std::string& path);

// The path the log was attached to, or "" when there is no log file.
std::string LogFilePath();
