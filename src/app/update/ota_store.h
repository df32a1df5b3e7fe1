#pragma once
// The update store under the per-user data folder: where its files lie, what meta.json says,
// and the steps that put a pack in place or take it away.
//
// Threads: the update check, the page's request workers and the UI thread (which only reads,
// when it loads the asset pack) may all run at once. Finalising and clearing take one store
// mutex, so they never interleave within this process. The file being finalised is first
// renamed to a private name, so what is hashed is exactly what is moved, whatever a writer of
// the shared staging name does meanwhile. The active folder is replaced in one rename (the new
// pack and its meta.json are prepared beside it), so a reader, or a start after a crash, finds
// either the old pack with its meta.json or the new one with its own, never a mix. A finalise
// answers success only once the pack, its meta.json and the swap are flushed to the disk; a clear
// takes the active folder out of its place in one rename too, and answers once that is flushed.
#include <string>

// Every path is "" when the per-user data folder cannot be resolved.
std::string GetOtaRoot();
// Why it cannot, for the log: the folder, and where it comes from. The page's requests answer
// their own fixed texts.
std::string OtaRootUnresolvedCause();
std::string GetOtaStagingPath();
std::string GetOtaActiveDir();
std::string GetOtaWebPackPath();
std::string GetOtaOverlayPackPath();
std::string GetOtaMetaPath();

// A string member of the meta.json at metaPath; "" when the file is missing or unreadable, is
// not a JSON object, or the member is missing or not a string.
std::string ReadOtaMetaString(const std::string& metaPath, const char* member);
// "version" and "kind" of the active meta.json.
std::string ReadOtaMetaVersion();
std::string ReadOtaMetaKind();

// SHA-256 of a file as 64 lowercase hex digits; "" on any failure.
std::string HashFileSha256(const std::string& path);
// Creates every missing level of path.
void CreateDirectoryTree(const std::string& path);

struct OtaStoreResult {
  bool ok = false;
  std::string error;
};

// Checks the staging file against expectedSha256, then that it parses as a pack of the kind
// ("full" or "overlay", any case; a full pack holds index.html), and makes it the active pack
// with its meta.json. A file that fails either check is deleted and the store stays as it was.
OtaStoreResult FinalizeOtaUpdate(const std::string& expectedSha256, const std::string& version,
                                 const std::string& kind);
// The same for a file of the caller's own (the update check's download); it is consumed.
OtaStoreResult FinalizeOtaFile(const std::string& file, const std::string& expectedSha256,
                               const std::string& version, const std::string& kind);
// Removes the active pack with its meta.json, and the staging file; ok only once that removal
// is flushed to the disk, else error says which step failed and why. Nothing there is success.
OtaStoreResult ClearOtaUpdate();

// What the update check names its download file with ("<prefix><random hex>.part" in the root).
inline constexpr const char kOtaDownloadPrefix[] = "download-";
// Start-up, under the instance lock: removes what a killed run left in the store (a half
// download, a file being finalised, a new or old active folder set aside, a cleared one not yet
// deleted). Never the active folder or the page's staging file; an active folder that a swap cut
// off by a kill left aside, with no active folder in its place, is put back.
void SweepOtaLeftovers();
