#pragma once
// The names the plugin package store gives to what it writes, and the one decision every
// deletion in the store passes: "may this name go".
//
// A deletion the store cannot account for loses a user's data for good, so the decision is
// narrow: a name goes only when it has one of the shapes the store itself gives, it is in a real
// folder (never reached through a symbolic link), no change in that folder is left unsettled
// (what such a change holds may be the only copy of an installed version), and, for a version's
// entry, the versions list is known and does not name it. Whenever the store is unsure, nothing
// goes; what is left is removed by a later pass that knows more.
//
// Threads: any; everything here is pure. What a folder is known to hold is gathered by the
// package store under PackageStoreMutex.
#include <string>
#include <vector>

namespace plugins {

// What every staging folder's name starts with: '~' is neither in a version nor in a plugin id.
inline constexpr const char kStagingPrefix[] = "~staging";
// The list of a plugin's stored versions, in its folder.
inline constexpr const char kVersionsListName[] = "versions.json";
// What a version is stored as: its folder and its three files.
inline constexpr const char* const kVersionEntrySuffixes[] = {"", ".zip", ".files.json", ".signature.json"};

// Whether a version may be stored: none of its entries can be another version's entry or the
// list. The tree of a version "1.0.0.zip" would take the place of the zip of 1.0.0, and a version
// "versions.json" the list's; versions of any other name never share an entry's name.
bool VersionStandsApart(const std::string& version);

// The folders of the store: its root (one folder per plugin id) and one plugin's folder.
enum class StoreFolder { kRoot, kPlugin };

// What a folder entry is, as lstat says: a symbolic link is kOther, whatever it points to.
enum class EntryKind { kFolder, kFile, kOther };

// What an entry of one of those folders is, by its name and its kind: the store makes folders and
// regular files only, each name shape of one kind.
enum class StoreNameShape {
  kForeign,        // no entry the store makes there
  kVersionsList,   // the file "versions.json" in a plugin folder
  kVersionEntry,   // a version's folder, or its ".zip", ".files.json" or ".signature.json" file
  kStagingFolder,  // folder: kStagingPrefix, the temporary-name infix and six letters or digits
  kTemporaryFile,  // file: the list's or a version file's name, the infix and 12 hex digits: an
                   // atomic write that was cut off
  kPluginFolder,   // in the root, folder: a plugin id; it leaves by being renamed to a
                   // kRemovedPlugin name first
  kRemovedPlugin,  // in the root, folder: '~', a plugin id, the infix and six letters or digits:
                   // a plugin's removal that was cut off
};
StoreNameShape ShapeOfStoreName(StoreFolder where, const std::string& name, EntryKind kind);

// What the store knows of the folder a name is in when it considers removing that name.
struct StoreFolderKnowledge {
  StoreFolder where = StoreFolder::kPlugin;
  // The folder and the store root are folders of their own, not symbolic links or other files.
  bool realFolder = false;
  // No change in the folder is left that could not be settled (undone or committed).
  bool changesSettled = false;
  // The versions list was read, or there is none and no version entry beside it either; a list
  // that is missing beside version entries is unknown, not empty.
  bool versionsKnown = false;
  std::vector<std::string> versions;  // what the list names, when known
};

// The decision: true only when the store may remove the entry from that folder.
bool MayRemoveStoreName(const StoreFolderKnowledge& folder, const std::string& name, EntryKind kind);

}  // namespace plugins
