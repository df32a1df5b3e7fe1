#pragma once
// The installation id (kept for the user across runs) and the per-run session handle.
#include <string>

// 32 lowercase hex characters, or "" when no id could be made. Reads the file on each call; an
// id this process had to make anew stays the same for the rest of the run even when the
// file cannot be written, so every reader agrees. A file that is there but cannot be read is
// never replaced: the run then uses an id of its own for all its readers.
std::string LoadOrCreateInstallationId();
// The id file's full path (creating its 0700 folder), or "" when the data folder is unknown.
std::string InstallationIdPath();
// Protects the id and writes it in place of the file. True only once the file, its folder and
// the folder's own name are flushed, so a saved id survives a crash or a power loss; false with
// *errorOut (when given) the errno of the failed step, or 0 when protection failed.
bool SaveInstallationId(const std::string& path, const std::string& id, int* errorOut = nullptr);
// 16 random bytes as 32 lowercase hex characters; "" when the random source fails.
std::string MakeSessionHandle();

void ResetInstallationIdForTesting();
