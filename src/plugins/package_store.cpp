#include "plugins/package_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <filesystem>
#include <system_error>

#include "base/constants.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/version.h"
#include "bridge/rpc_routes.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "plugins/launch_command.h"
#include "plugins/package_zip.h"
#include "plugins/sha256.h"
#include "plugins/store_change.h"
#include "plugins/store_names.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

bool IsNameOf(const std::string& s, size_t maxLength, bool (*allowed)(char)) {
  if (s.empty() || s.size() > maxLength || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), allowed);
}

// Makes every folder of name's parent below destination: 0, the errno of a failed mkdir, or
// kNotAFolder when an entry of another kind is in the way. An existing entry must be a real
// folder: extraction never follows a link out of the version folder.
constexpr int kNotAFolder = -1;
int MakeParents(const std::string& destination, const std::string& name) {
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    const std::string folder = destination + "/" + name.substr(0, slash);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kNotAFolder;
  }
  return 0;
}

// The programs the package's own manifest names as its launch on this platform, as relative
// paths with '/' separators: those are the files the launcher may execute, so only they get the
// execute bits.
std::set<std::string> LaunchPrograms(const json& manifest) {
  std::set<std::string> programs;
  auto add = [&](std::string file) {
    if (!IsSafeRelativePath(file)) return;
    std::replace(file.begin(), file.end(), '\\', '/');
    programs.insert(std::move(file));
  };
  if (!manifest.is_object()) return programs;
  const auto launch = manifest.find("launch");
  if (launch == manifest.end()) {
    const auto entry = manifest.find("entry");
    if (entry != manifest.end() && entry->is_string()) {
      const std::string file = entry->get<std::string>();
      if (!(file.size() >= 3 && file.compare(file.size() - 3, 3, ".py") == 0)) add(file);
    }
    return programs;
  }
  if (!launch->is_object()) return programs;
  const auto forPlatform = launch->find(PluginPlatformName());
  if (forPlatform == launch->end() || !forPlatform->is_object()) return programs;
  for (const json& granted : *forPlatform) {
    if (!granted.is_object()) continue;
    for (const char* key : {"executable", "interpreter"}) {
      const auto it = granted.find(key);
      if (it != granted.end() && it->is_string()) add(it->get<std::string>());
    }
  }
  return programs;
}

void MakeProgramsRunnable(const std::string& destination, const std::set<std::string>& programs) {
  for (const std::string& program : programs) {
    const std::string path = destination + "/" + program;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(path.c_str(), kRunnableFileMode);
  }
}

std::string StringOf(const json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// What an entry of a version is called in the staging folder of a change.
const char kStagedTree[] = "tree";
const char kStagedZip[] = "package.zip";
const char kStagedFiles[] = "files.json";
const char kStagedSignature[] = "signature.json";
const char kStagedVersions[] = "versions.json";

std::string StoreWriteFailed(int error) {
  return platform::WithCause("package store write failed", platform::DiskErrorCause(error));
}

std::string SignatureStorageFailed(int error) {
  return platform::WithCause("package signature storage failed", platform::DiskErrorCause(error));
}

// The errno of an open that could not create an extracted file, when it means the package has
// two entries where one path can hold only one (a file where a folder is, say), not a disk fault.
bool IsPackageConflict(int error) {
  return error == EEXIST || error == EISDIR || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG;
}

std::string FilesManifestText(const PackageFileHashes& hashes) {
  json files = json::object();
  for (const auto& [name, hash] : hashes) files[name] = hash;
  return DumpCompact(json{{"files", files}});
}

// versions.json's valid entries; a missing file is an empty list. False, with none, when the
// file is there but does not read as a list: what it names is unknown then.
bool ReadVersionsFile(const std::string& pluginFolder, std::vector<std::string>* versions) {
  versions->clear();
  const std::string path = pluginFolder + "/" + plugins::kVersionsListName;
  if (!platform::PathExists(path)) return true;
  std::string text;
  if (!ReadFileBytes(path, text, 1024 * 1024)) return false;
  const json list = json::parse(text, nullptr, false);
  if (!list.is_array()) return false;
  for (const json& v : list) {
    // A version names files and folders that get deleted: one that is not a valid version
    // (say "../..") is never used as a path.
    if (v.is_string() && IsValidPluginVersion(v.get<std::string>())) versions->push_back(v.get<std::string>());
  }
  return true;
}

}  // namespace

std::recursive_mutex& PackageStoreMutex() {
  static std::recursive_mutex* mutex = new std::recursive_mutex;  // never destroyed: used until exit
  return *mutex;
}

bool IsValidPluginId(const std::string& id) {
  return IsNameOf(id, 64, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; });
}

bool IsValidPluginVersion(const std::string& version) {
  return IsNameOf(version, 64, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
  });
}

bool IsValidPackageHash(const std::string& hash) {
  return hash.size() == 64 &&
         std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string PluginsRoot() {
  const std::string data = platform::LocalAppDataDir();
  if (data.empty()) return "";
  return platform::JoinPath(platform::JoinPath(data, kProductFolderName), "plugins");
}

std::string PluginPackageDir(const std::string& pluginId) {
  const std::string root = PluginsRoot();
  return root.empty() ? "" : platform::JoinPath(root, pluginId);
}

std::string PackageVersionFile(const std::string& pluginId, const std::string& version, const char* suffix) {
  return PluginPackageDir(pluginId) + "/" + version + suffix;
}

bool ReadFileBytes(const std::string& path, std::string& out, size_t maxBytes) {
  return platform::ReadFile(path, &out, maxBytes);
}

bool ExtractPackageZip(const std::string& zipBytes, const std::string& destination, PackageFileHashes* hashes,
                       std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  plugins::PackageZip zip;
  if (!zip.Open(zipBytes)) return fail("package zip invalid");
  if (!platform::CreateDirectories(destination)) return fail(StoreWriteFailed(errno));
  plugins::PackageEntryWalk walk;
  json packageManifest;
  const uint64_t count = zip.EntryCount();
  for (uint64_t i = 0; i < count; ++i) {
    plugins::PackageZipEntry entry;
    if (!zip.Entry(i, entry)) return fail("package zip invalid");
    const auto verdict = walk.Admit(entry);
    if (verdict == plugins::PackageEntryWalk::Verdict::kSkip) continue;
    if (verdict == plugins::PackageEntryWalk::Verdict::kUnsafePath) return fail("path rejected");
    if (verdict != plugins::PackageEntryWalk::Verdict::kTake) return fail("package zip invalid");
    if (const int made = MakeParents(destination, entry.name)) {
      return fail(made == kNotAFolder ? "package zip invalid" : StoreWriteFailed(made));
    }
    const std::string path = destination + "/" + entry.name;
    platform::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStoredFileMode));
    if (!fd.valid()) return fail(IsPackageConflict(errno) ? "package zip invalid" : StoreWriteFailed(errno));
    // The mode is part of what the tamper check compares, so it must not depend on the umask.
    if (::fchmod(fd.get(), kStoredFileMode) != 0) return fail(StoreWriteFailed(errno));
    const bool isManifest = entry.name == "plugin.json";
    std::string manifestText;
    plugins::Sha256 hasher;
    int writeError = 0;
    const bool ok = zip.Read(i, entry.size, [&](const char* data, size_t length) {
      hasher.Update(data, length);
      if (isManifest) manifestText.append(data, length);
      if (platform::WriteAll(fd.get(), data, length)) return true;
      writeError = errno;
      return false;
    });
    if (writeError != 0) return fail(StoreWriteFailed(writeError));
    if (!ok) return fail("package zip invalid");
    if (::close(fd.Release()) != 0) return fail(StoreWriteFailed(errno));
    if (hashes) {
      const auto digest = hasher.Finish();
      (*hashes)[entry.name] = HexLower(digest.data(), digest.size());
    }
    if (isManifest) packageManifest = json::parse(manifestText, nullptr, false);
  }
  MakeProgramsRunnable(destination, LaunchPrograms(packageManifest));
  return true;
}

std::vector<std::string> ReadVersionsList(const std::string& pluginFolder) {
  std::vector<std::string> versions;
  ReadVersionsFile(pluginFolder, &versions);  // an unreadable list leaves it empty
  return versions;
}

bool VerifyPackageTree(const std::string& versionFolder, const PackageFileHashes& expected,
                       const std::set<std::string>& programs, std::string* difference) {
  auto differs = [&](const std::string& what) {
    if (difference) *difference = what;
    return false;
  };
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(versionFolder, ec))) return differs("version folder missing");
  size_t seen = 0;
  fs::recursive_directory_iterator it(versionFolder, ec), end;
  if (ec) return differs("version folder unreadable");
  for (; it != end; it.increment(ec)) {
    if (ec) return differs("version folder unreadable");
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return differs("version folder unreadable");
    if (!fs::is_regular_file(status)) continue;
    std::string relative = fs::relative(it->path(), versionFolder, ec).generic_string();
    if (ec) return differs("version folder unreadable");
    const auto want = expected.find(relative);
    if (want == expected.end()) return differs(relative + " is not in the package");
    std::string content;
    if (!ReadFileBytes(it->path().string(), content, size_t(plugins::kMaxPackageUncompressedBytes))) {
      return differs(relative + " unreadable");
    }
    if (Sha256Hex(content) != want->second) return differs(relative + " content changed");
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) return differs(relative + " unreadable");
    const unsigned mode = st.st_mode & 07777;
    const unsigned wanted = programs.count(relative) ? kRunnableFileMode : kStoredFileMode;
    if (mode != wanted) {
      char text[64];
      std::snprintf(text, sizeof text, " mode %04o instead of %04o", mode, wanted);
      return differs(relative + text);
    }
    ++seen;
  }
  if (ec) return differs("version folder unreadable");
  if (seen != expected.size()) return differs(std::to_string(expected.size() - seen) + " file(s) missing");
  return true;
}

namespace {

// Makes the plugin folder, and its name and the store root's name durable.
int CreatePluginFolder(const std::string& pluginFolder) {
  if (!platform::CreateDirectories(pluginFolder)) return errno;
  if (int error = platform::SyncParentFolder(pluginFolder)) return error;
  return platform::SyncParentFolder(PluginsRoot());
}

// Where a name of a store folder is not a real folder: "" when it is one, or when there is
// nothing there yet (it is made as a real folder); else the words for what is there.
std::string NotARealFolder(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
  return S_ISLNK(st.st_mode) ? "is a symbolic link" : "is not a folder";
}

// A folder's entry as the store's decisions read it.
struct FolderEntry {
  std::string name;
  plugins::EntryKind kind;
};

std::vector<FolderEntry> ListEntries(const std::string& folder) {
  std::vector<FolderEntry> entries;
  for (std::string& name : platform::ListDirectory(folder)) {
    const plugins::EntryKind kind = plugins::KindOfEntry(folder + "/" + name);
    entries.push_back({std::move(name), kind});
  }
  return entries;
}

plugins::StoreFolderKnowledge KnowStoreRoot(const std::string& root) {
  plugins::StoreFolderKnowledge folder;
  folder.where = plugins::StoreFolder::kRoot;
  folder.realFolder = platform::IsRealFolder(root);
  folder.changesSettled = true;  // changes are made in plugin folders only
  return folder;
}

plugins::StoreNameShape ShapeInPluginFolder(const FolderEntry& entry) {
  return plugins::ShapeOfStoreName(plugins::StoreFolder::kPlugin, entry.name, entry.kind);
}

// Whether the versions list of a plugin folder holding the entries given is known, and what it
// names when it is: a list that is missing beside stored versions, or does not read, is unknown,
// not empty.
bool KnowVersions(const std::string& pluginFolder, const std::vector<FolderEntry>& entries,
                  std::vector<std::string>* versions) {
  versions->clear();
  const auto list = std::find_if(entries.begin(), entries.end(),
                                 [](const FolderEntry& e) { return e.name == plugins::kVersionsListName; });
  if (list != entries.end()) {
    return ShapeInPluginFolder(*list) == plugins::StoreNameShape::kVersionsList &&
           ReadVersionsFile(pluginFolder, versions);
  }
  return std::none_of(entries.begin(), entries.end(), [](const FolderEntry& e) {
    return ShapeInPluginFolder(e) == plugins::StoreNameShape::kVersionEntry;
  });
}

// What the store knows of a plugin folder holding the entries given: read from the disk once
// its changes were settled as far as they could be.
plugins::StoreFolderKnowledge KnowPluginFolder(const std::string& pluginFolder,
                                               const std::vector<FolderEntry>& entries) {
  plugins::StoreFolderKnowledge folder;
  folder.realFolder = platform::IsRealFolder(PluginsRoot()) && platform::IsRealFolder(pluginFolder);
  if (!folder.realFolder) return folder;
  folder.changesSettled = std::none_of(entries.begin(), entries.end(), [&](const FolderEntry& e) {
    return ShapeInPluginFolder(e) == plugins::StoreNameShape::kStagingFolder &&
           plugins::HoldsUnsettledChange(pluginFolder + "/" + e.name);
  });
  folder.versionsKnown = KnowVersions(pluginFolder, entries, &folder.versions);
  return folder;
}

// The one place the store deletes: the entry goes, whole and without following a link, only
// when the decision says it may.
bool RemoveIfItMayGo(const plugins::StoreFolderKnowledge& known, const std::string& folder, const FolderEntry& entry) {
  if (!plugins::MayRemoveStoreName(known, entry.name, entry.kind)) return false;
  platform::RemoveTree(folder + "/" + entry.name);
  return true;
}

// Removes from the plugin folder what the store may remove: displaced versions, settled changes'
// staging folders and what interrupted work left. Returns the names removed.
std::vector<std::string> RemoveWhatMayGo(const std::string& pluginFolder) {
  const std::vector<FolderEntry> entries = ListEntries(pluginFolder);
  const plugins::StoreFolderKnowledge known = KnowPluginFolder(pluginFolder, entries);
  std::vector<std::string> removed;
  for (const FolderEntry& entry : entries) {
    if (RemoveIfItMayGo(known, pluginFolder, entry)) removed.push_back(entry.name);
  }
  return removed;
}

// "" when the plugin's folder may be changed: the store root and the folder are real folders (or
// not there yet) and every change left in it is settled, undone now when it can be. Otherwise the
// refusal with its cause, also logged: a change over one that is not settled, or through a link,
// could cost an installed version or a user's files.
std::string RefusalOfChanges(const std::string& pluginFolder) {
  std::string refusal;
  if (const std::string what = NotARealFolder(PluginsRoot()); !what.empty()) {
    refusal = "package store refused: the plugins folder " + what;
  } else if (const std::string what = NotARealFolder(pluginFolder); !what.empty()) {
    refusal = "package store refused: the plugin's folder " + what;
  } else if (const plugins::ChangeSettlement settlement = plugins::SettleStoreChanges(pluginFolder);
             !settlement.settled) {
    refusal = "package store change could not be undone: " + settlement.cause;
  }
  if (!refusal.empty()) {
    LogPrintf("[plugin] package store: no change made in %s: %s\n", pluginFolder.c_str(), refusal.c_str());
  }
  return refusal;
}

// The versions the plugin folder holds, oldest first: its list's, or, when the list is missing
// beside stored versions or does not read, every version stored there (its folder and its zip),
// oldest first, so that a new list written over an unknown one names them and no installed
// version is taken for displaced.
std::vector<std::string> StoredVersions(const std::string& pluginFolder) {
  const std::vector<FolderEntry> entries = ListEntries(pluginFolder);
  std::vector<std::string> versions;
  if (KnowVersions(pluginFolder, entries, &versions)) return versions;
  std::set<std::string> files;
  for (const FolderEntry& entry : entries) {
    if (entry.kind == plugins::EntryKind::kFile) files.insert(entry.name);
  }
  for (const FolderEntry& entry : entries) {
    if (entry.kind == plugins::EntryKind::kFolder && IsValidPluginVersion(entry.name) &&
        files.count(entry.name + ".zip") != 0) {
      versions.push_back(entry.name);
    }
  }
  std::sort(versions.begin(), versions.end());
  std::stable_sort(versions.begin(), versions.end(),
                   [](const std::string& a, const std::string& b) { return IsVersionNewer(b, a); });
  LogPrintf("[plugin] package store: the versions list in %s is missing or unreadable; it is written anew "
            "with the %zu stored versions\n",
            pluginFolder.c_str(), versions.size());
  return versions;
}

// What a change of one version writes besides the tree extracted from the zip and its files list.
struct VersionFiles {
  bool zip = false;                        // <version>.zip
  const std::string* signature = nullptr;  // <version>.signature.json; null: it stays as it is
  bool list = false;                       // versions.json with the version last
};

// Writes the version's new entries into the change's staging folder, each complete and flushed,
// and names what each replaces. "" or the error text.
std::string StageVersionEntries(plugins::StoreChange& change, const std::string& pluginFolder,
                                const std::string& version, const std::string& zipBytes, const VersionFiles& files) {
  const std::string tree = change.StagedPath(kStagedTree);
  PackageFileHashes hashes;
  std::string extractError;
  if (!ExtractPackageZip(zipBytes, tree, &hashes, &extractError)) {
    return extractError.empty() ? "package zip invalid" : extractError;
  }
  // Written whole first, then flushed in one pass: far cheaper than a flush per file.
  if (int error = platform::SyncTree(tree)) return StoreWriteFailed(error);
  change.Replace(kStagedTree, version);
  auto stage = [&](const char* staged, const std::string& final, const std::string& data) {
    change.Replace(staged, final);
    return platform::WriteNewFile(change.StagedPath(staged), data);
  };
  int error = 0;
  if (files.zip && (error = stage(kStagedZip, version + ".zip", zipBytes)) != 0) return StoreWriteFailed(error);
  if ((error = stage(kStagedFiles, version + ".files.json", FilesManifestText(hashes))) != 0) {
    return StoreWriteFailed(error);
  }
  if (files.signature && (error = stage(kStagedSignature, version + ".signature.json", *files.signature)) != 0) {
    return SignatureStorageFailed(error);
  }
  if (files.list) {
    std::vector<std::string> versions = StoredVersions(pluginFolder);
    versions.erase(std::remove(versions.begin(), versions.end(), version), versions.end());
    versions.push_back(version);
    if (versions.size() > MaxStoredVersions) versions.erase(versions.begin(), versions.end() - MaxStoredVersions);
    if ((error = stage(kStagedVersions, plugins::kVersionsListName, DumpCompact(json(versions)))) != 0) {
      return StoreWriteFailed(error);
    }
  }
  return "";
}

// Builds the version's new entries beside the stored ones and swaps them in as one change (see
// StoreChange): a failure or a crash at any step leaves the plugin folder as it was. "" or the
// error text.
std::string ReplaceVersion(const std::string& pluginId, const std::string& version, const std::string& zipBytes,
                           const VersionFiles& files) {
  if (!plugins::VersionStandsApart(version)) {
    return "package version not storable: a version's name may not end in .zip, .files.json or .signature.json, "
           "nor be versions.json";
  }
  const std::string pluginFolder = PluginPackageDir(pluginId);
  if (std::string refusal = RefusalOfChanges(pluginFolder); !refusal.empty()) return refusal;
  int error = CreatePluginFolder(pluginFolder);
  if (error != 0) return StoreWriteFailed(error);
  std::unique_ptr<plugins::StoreChange> change = plugins::StoreChange::Begin(pluginFolder, &error);
  std::string result = change ? StageVersionEntries(*change, pluginFolder, version, zipBytes, files)
                              : StoreWriteFailed(error);
  if (result.empty() && (error = change->Commit()) != 0) result = StoreWriteFailed(error);
  // However the change ended, what it displaced and what it leaves behind go now, as far as the
  // store may remove them; an unsettled change keeps everything for the next start.
  RemoveWhatMayGo(pluginFolder);
  return result;
}

// StorePluginPackage with the zip's hash already taken (zipSha256 of zipBytes), and the signed
// manifest's text to store with it when given.
std::string StoreHashedPackage(const std::string& pluginId, const std::string& version,
                               const std::string& packageSha256, const std::string& zipBytes,
                               const std::string& zipSha256, const std::string* signature) {
  std::lock_guard<std::recursive_mutex> lock(PackageStoreMutex());
  if (!IsValidPluginId(pluginId) || !IsValidPluginVersion(version) || !IsValidPackageHash(packageSha256)) {
    return "package hash mismatch";
  }
  const std::string pluginFolder = PluginPackageDir(pluginId);
  if (zipBytes.empty() || pluginFolder.empty()) return "package missing";
  if (zipSha256 != packageSha256) return "package hash mismatch";
  return ReplaceVersion(pluginId, version, zipBytes, {true, signature, true});
}

}  // namespace

std::string StorePluginPackage(const std::string& pluginId, const std::string& version,
                               const std::string& packageSha256, const std::string& zipBytes) {
  return StoreHashedPackage(pluginId, version, packageSha256, zipBytes, Sha256Hex(zipBytes), nullptr);
}

bool FindInstalledPackage(const std::string& pluginId, const std::string& packageSha256, InstalledPackage* out) {
  if (!IsValidPluginId(pluginId) || !IsValidPackageHash(packageSha256)) return false;
  const std::string pluginFolder = PluginPackageDir(pluginId);
  if (pluginFolder.empty()) return false;
  const std::vector<std::string> versions = ReadVersionsList(pluginFolder);
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    std::string zipBytes;
    if (!ReadFileBytes(PackageVersionFile(pluginId, *it, ".zip"), zipBytes)) continue;
    if (Sha256Hex(zipBytes) != packageSha256) continue;
    if (out) *out = InstalledPackage{pluginId, *it, packageSha256, PackageVersionFile(pluginId, *it, "")};
    return true;
  }
  return false;
}

std::string CheckPackageIntact(const InstalledPackage& package) {
  std::lock_guard<std::recursive_mutex> lock(PackageStoreMutex());
  if (!IsValidPluginId(package.pluginId) || !IsValidPluginVersion(package.version)) return "package tampered";
  std::string zipBytes;
  if (!ReadFileBytes(PackageVersionFile(package.pluginId, package.version, ".zip"), zipBytes) ||
      Sha256Hex(zipBytes) != package.packageSha256) {
    return "package tampered";
  }
  PackageFileHashes hashes;
  if (!ReadPackageZip(zipBytes, nullptr, &hashes) || hashes.empty()) return "package zip invalid";
  // The modes the store gives: a program that lost its execute bit fails every start.
  json manifest;
  if (!ReadPackageZip(zipBytes, &manifest, nullptr)) manifest = nullptr;
  std::string difference;
  if (VerifyPackageTree(package.directory, hashes, LaunchPrograms(manifest), &difference)) return "";

  // The launch is refused; the next attempt finds the tree rebuilt from the zip.
  const std::string repair = ReplaceVersion(package.pluginId, package.version, zipBytes, {});
  LogPrintf("[plugin] package tampered plugin=%s version=%s: %s; %s\n", package.pluginId.c_str(),
            package.version.c_str(), difference.c_str(),
            repair.empty() ? "repaired from the stored zip" : ("repair failed: " + repair).c_str());
  return "package tampered";
}

std::string RemovePluginPackages(const std::string& pluginId) {
  std::lock_guard<std::recursive_mutex> lock(PackageStoreMutex());
  const std::string pluginFolder = PluginPackageDir(pluginId);
  if (!IsValidPluginId(pluginId) || pluginFolder.empty()) return "path rejected";
  struct stat st;
  if (::lstat(pluginFolder.c_str(), &st) != 0 && errno == ENOENT) return "";
  if (std::string refusal = RefusalOfChanges(pluginFolder); !refusal.empty()) return refusal;
  // Out of its name in one step, so a crash part-way through the deletion never leaves half a
  // plugin behind; the name it gets is one start-up removes.
  const std::string root = PluginsRoot();
  std::string removed = root + "/~" + pluginId + platform::kTempInfix + "XXXXXX";
  int error = 0;
  if (!::mkdtemp(removed.data())) {
    error = errno;
  } else if (::rename(pluginFolder.c_str(), removed.c_str()) != 0) {
    error = errno;
    ::rmdir(removed.c_str());
  }
  if (error == 0) error = platform::SyncPath(root);
  if (error != 0) return platform::WithCause("package removal failed", platform::DiskErrorCause(error));
  RemoveIfItMayGo(KnowStoreRoot(root), root, {removed.substr(root.size() + 1), plugins::KindOfEntry(removed)});
  return "";
}

void SweepPackageStore() {
  std::lock_guard<std::recursive_mutex> lock(PackageStoreMutex());
  const std::string root = PluginsRoot();
  if (root.empty()) return;
  const plugins::StoreFolderKnowledge rootKnown = KnowStoreRoot(root);
  if (!rootKnown.realFolder) {
    if (platform::PathExists(root)) {
      LogPrintf("[plugin] package store: %s is not a folder of its own; left alone\n", root.c_str());
    }
    return;
  }
  for (const FolderEntry& entry : ListEntries(root)) {
    const std::string path = root + "/" + entry.name;
    if (RemoveIfItMayGo(rootKnown, root, entry)) {
      LogPrintf("[plugin] package store: removed %s, a removal cut off\n", path.c_str());
      continue;
    }
    if (plugins::ShapeOfStoreName(plugins::StoreFolder::kRoot, entry.name, entry.kind) !=
        plugins::StoreNameShape::kPluginFolder) {
      continue;  // a plugin folder that is a link is left alone, like everything that is not the store's
    }
    plugins::SettleStoreChanges(path);
    for (const std::string& leftover : RemoveWhatMayGo(path)) {
      LogPrintf("[plugin] package store: removed %s/%s, left by work cut off\n", path.c_str(), leftover.c_str());
    }
  }
}

std::string StagePluginPackage(const std::string& payloadText) {
  const json payload = json::parse(payloadText, nullptr, false);
  if (payload.is_discarded()) return LogLaunchRejected("package signature invalid");
  return StagePluginPackage(payload);
}

std::string StagePluginPackage(const json& payload) {
  std::lock_guard<std::recursive_mutex> lock(PackageStoreMutex());
  std::string result;
  try {
    const std::string pluginId = StringOf(payload, "pluginId");
    const std::string version = StringOf(payload, "version");
    const std::string packageSha256 = StringOf(payload, "packageSha256");
    // The base64 text is read where the parse left it: tens of MiB are not copied first.
    static const std::string kNoText;
    const auto zipText = payload.is_object() ? payload.find("zipBase64") : payload.end();
    const std::string& zipBase64 =
        zipText != payload.end() && zipText->is_string() ? zipText->get_ref<const std::string&>() : kNoText;
    std::string zipBytes;
    if (!IsValidPluginId(pluginId) || !IsValidPluginVersion(version) || !IsValidPackageHash(packageSha256)) {
      result = "package hash mismatch";
    } else if (!DecodeBase64Loose(zipBase64, zipBytes) || zipBytes.size() > kMaxPackageZipBytes) {
      result = "package zip invalid";
    } else if (!payload.contains("signedManifest")) {
      result = "package signature missing";
    } else {
      const json& manifest = payload["signedManifest"];
      // Hashed once: the signature check and the store both compare this digest.
      const std::string zipSha256 = Sha256Hex(zipBytes);
      result = VerifySignedManifest({pluginId, version, packageSha256, ""}, zipBytes, zipSha256, manifest);
      const json platforms = manifest.contains("platforms") ? manifest["platforms"] : json::array({PluginPlatformName()});
      const bool platformSigned =
          platforms.is_array() && std::find(platforms.begin(), platforms.end(), PluginPlatformName()) != platforms.end();
      if (result.empty() && !platformSigned) result = "platform rejected";
      if (result.empty() && payload.contains("platform") && payload["platform"] != PluginPlatformName()) {
        result = "platform rejected";
      }
      if (result.empty()) result = RefusalOfChanges(PluginPackageDir(pluginId));
      if (result.empty()) {
        const std::string signature = DumpCompact(manifest);
        InstalledPackage found;
        const bool intact = FindInstalledPackage(pluginId, packageSha256, &found) && found.version == version &&
                            CheckPackageIntact(found).empty();
        int error = 0;
        if (!intact) {
          result = StoreHashedPackage(pluginId, version, packageSha256, zipBytes, zipSha256, &signature);
        } else if (!platform::WriteFileAtomic(PackageVersionFile(pluginId, version, ".signature.json"), signature,
                                              0644, true, &error)) {
          // The same package again: only its signature is replaced, which one rename does.
          result = SignatureStorageFailed(error);
        }
      }
    }
  } catch (const std::exception&) {
    result = "package signature invalid";
  }
  return LogLaunchRejected(result);
}

namespace plugins {

void RegisterPackageStoreRows(RpcRouteTable& routes, std::function<void(const std::string&)> stopPlugin) {
  routes.Register({"stagePluginPackage"}, [](const RpcRequest& r) {
    // The payload is used as the dispatcher parsed it: a 64 MiB package is not written out
    // and parsed again.
    const std::string error = StagePluginPackage(r.payload);
    if (!error.empty()) return r.ReplyError(error);
    r.Reply({{"ok", true}, {"pluginId", StringOf(r.payload, "pluginId")}});
  }, kMaxStageRequestBytes);
  routes.Register({"unstagePluginPackage"}, [stopPlugin](const RpcRequest& r) {
    PayloadReader reader(r.payload);
    const std::string pluginId = reader.String("pluginId");
    if (!reader.ok()) return r.ReplyError(reader.Error());
    if (stopPlugin) stopPlugin(pluginId);
    const std::string error = RemovePluginPackages(pluginId);
    if (!error.empty()) return r.ReplyError(error);
    r.Reply({{"ok", true}, {"pluginId", pluginId}});
  });
}

}  // namespace plugins
