#pragma once
// The plugin package store: one folder per plugin id under the per-user data folder
// (…/Quorvane/plugins/<id>/), holding for each kept version the extracted tree, the zip as
// staged, the file hashes and the signed manifest, and "versions.json" (oldest first, at most
// two). Staging verifies a package against its signed manifest before anything is written; the
// launcher finds a stored version by its hash and re-checks zip and tree before every run.
//
// Threads: the UI connection thread (the request rows), plugin start/decode threads, and the
// main thread once at start-up (the sweep). Every operation that changes or checks the store
// holds PackageStoreMutex (recursive: staging calls the others); FindInstalledPackage takes no
// lock. Lock order: PluginLifecycleLock before PackageStoreMutex before PluginRegistryMutex.
//
// Invariants: every version "versions.json" lists has its tree, zip, files list and signature,
// and they agree, at every instant a crash or a power loss may stop the host. A version's new
// entries are written and flushed beside the stored ones and swapped in as one change with the
// list (store_change.h); what they displace is removed only after that, and what a cut-off run
// left is removed by SweepPackageStore at the next start. Every deletion passes one decision
// (store_names.h): nothing is removed through a symbolic link, nor from a plugin folder that
// holds a change not settled, and only names of the store's own shapes go. A success answer
// comes after everything it stored is on the disk.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "plugins/signed_manifest.h"

class RpcRouteTable;

inline constexpr size_t MaxStoredVersions = 2;
inline constexpr size_t kMaxPackageZipBytes = 64 * 1024 * 1024;
inline constexpr size_t kMaxSignatureFileBytes = 16 * 1024 * 1024;
// The longest "stagePluginPackage" request the page may send: the base64 of the largest zip, a
// signed manifest as large as the store keeps, and room for the other members.
inline constexpr uint64_t kMaxStageRequestBytes =
    (kMaxPackageZipBytes + 2) / 3 * 4 + kMaxSignatureFileBytes + 64 * 1024;
// The modes the store gives extracted files, whatever the umask: the launch programs the
// package's manifest names are runnable, nothing else is. The tamper check compares them.
inline constexpr unsigned kStoredFileMode = 0644;
inline constexpr unsigned kRunnableFileMode = 0755;

std::recursive_mutex& PackageStoreMutex();

// 1-64 of a-z 0-9 '.' '-', not "." or "..".
bool IsValidPluginId(const std::string& id);
// 1-64 of A-Z a-z 0-9 '+' '-' '.' '_', not "." or "..".
bool IsValidPluginVersion(const std::string& version);
// 64 of 0-9 a-f.
bool IsValidPackageHash(const std::string& hash);

// <data folder>/Quorvane/plugins, "" when the data folder is unknown.
std::string PluginsRoot();
std::string PluginPackageDir(const std::string& pluginId);
// PluginPackageDir(pluginId) + "/" + version + suffix (suffix "" names the version folder).
std::string PackageVersionFile(const std::string& pluginId, const std::string& version, const char* suffix);

bool ReadFileBytes(const std::string& path, std::string& out, size_t maxBytes = kMaxPackageZipBytes);

// Extracts every file of the zip under destination (which must not exist yet or be empty), never
// outside it, without flushing. Unsafe names, special files and names equal after lower-casing:
// "path rejected"; a write, a folder or a file the disk refuses: "package store write failed: "
// and the disk's cause; everything else that fails: "package zip invalid". Programs the
// package's own manifest names as its launch for this platform are made runnable.
bool ExtractPackageZip(const std::string& zipBytes, const std::string& destination, PackageFileHashes* hashes,
                       std::string* error);
// The valid version strings of versions.json in order; empty when it is missing or unreadable.
std::vector<std::string> ReadVersionsList(const std::string& pluginFolder);
// Every regular file under the folder is listed with its hash and has the mode the store gives
// it (kRunnableFileMode for the programs, relative paths with '/', else kStoredFileMode), and
// every listed file is there. difference, when given, receives the first mismatch found.
bool VerifyPackageTree(const std::string& versionFolder, const PackageFileHashes& expected,
                       const std::set<std::string>& programs, std::string* difference = nullptr);

// Stores the version (tree, zip, files list; its signature is left as it is) and lists it last;
// a version the list then no longer names is removed. A disk failure answers "package store
// write failed: " and its cause, and leaves the store as it was. A plugin folder (or store root)
// that is a symbolic link or another file is refused ("package store refused: ..."), and so is
// one holding an earlier change that cannot be undone now ("package store change could not be
// undone: " and the cause).
std::string StorePluginPackage(const std::string& pluginId, const std::string& version,
                               const std::string& packageSha256, const std::string& zipBytes);
bool FindInstalledPackage(const std::string& pluginId, const std::string& packageSha256, InstalledPackage* out);
// "" when the stored zip and tree (contents and modes) are unchanged; otherwise the tree is
// rebuilt from the zip (swapped in whole, like a staging), the difference is logged and the
// result is "package tampered" (or "package zip invalid").
std::string CheckPackageIntact(const InstalledPackage& package);
// The plugin folder leaves its name in one durable rename before it is deleted; refused like a
// staging where the folder is not a real one or holds a change that cannot be undone.
std::string RemovePluginPackages(const std::string& pluginId);
// At start-up, under the instance lock and before any request: undoes the changes a killed run
// left uncommitted and removes what may go (displaced versions, temporary files, settled staging
// folders, cut-off removals), logging each. A plugin folder whose change cannot be undone keeps
// everything, and linked folders are left alone.
void SweepPackageStore();
// The "stagePluginPackage" payload as JSON text, or already parsed; "" on success.
std::string StagePluginPackage(const std::string& payloadText);
std::string StagePluginPackage(const nlohmann::json& payload);

namespace plugins {
// "stagePluginPackage" and "unstagePluginPackage". stopPlugin ends the plugin's run before its
// packages are removed (empty: nothing runs yet).
void RegisterPackageStoreRows(RpcRouteTable& routes, std::function<void(const std::string& pluginId)> stopPlugin);
}  // namespace plugins
