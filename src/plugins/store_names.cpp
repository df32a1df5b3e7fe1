/*
 * Sorts an entry of the package store by its name and its lstat kind, then decides from that shape
 * and what is known of its folder whether the entry may be deleted. ShapeOfStoreName sends a name
 * to the root or plugin-folder sorter, and MayRemoveStoreName builds on it. VersionStandsApart
 * keeps out versions whose entries would share a name with another version's entry or with the
 * list. Temporary names are split with the platform's temp-name helpers: folders by mkdtemp's six
 * letters or digits, files by their atomic-write target.
 */
#include "plugins/store_names.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/files.h"
#include "plugins/package_store.h"

namespace plugins {
namespace {

// mkdtemp's six letters and digits.
constexpr size_t kTempFolderLetters = 6;

bool IsLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// name = stem + kTempInfix + mkdtemp's letters and digits: the stem, or false.
bool SplitTemporaryFolderName(const std::string& name, std::string* stem) {
  *stem = platform::TempNameStem(name, kTempFolderLetters, IsLetterOrDigit);
  return !stem->empty();
}

// A version's file: a version and one of the suffixes of kVersionEntrySuffixes (not the folder's "").
bool IsVersionFileName(const std::string& name) {
  for (const char* suffix : kVersionEntrySuffixes) {
    // The folder's "" suffix is skipped, since every name ends with it; for example "1.0.0.zip"
    // matches ".zip" when "1.0.0" is a valid version.
    if (*suffix != '\0' && name.ends_with(suffix) &&
        IsValidPluginVersion(name.substr(0, name.size() - std::strlen(suffix)))) {
      return true;
    }
  }
  return false;
}

// True for the list and for each of a listed version's four entries: for "1.0" those are "1.0",
// "1.0.zip", "1.0.files.json" and "1.0.signature.json".
bool IsListedEntry(const std::vector<std::string>& versions, const std::string& name) {
  if (name == kVersionsListName) return true;
  for (const std::string& version : versions) {
    for (const char* suffix : kVersionEntrySuffixes) {
      if (name == version + suffix) return true;
    }
  }
  return false;
}

bool IsStagingFolderName(const std::string& name) {
  std::string stem;
  return SplitTemporaryFolderName(name, &stem) && stem == kStagingPrefix;
}

StoreNameShape ShapeInRoot(const std::string& name, EntryKind kind) {
  if (kind != EntryKind::kFolder) return StoreNameShape::kForeign;
  std::string stem;
  // name[0] can be read because ShapeOfStoreName turns away an empty name, and the '~' is dropped
  // from the stem before the plugin id check.
  if (name[0] == '~' && SplitTemporaryFolderName(name, &stem) &&
      IsValidPluginId(stem.substr(1))) {
    return StoreNameShape::kRemovedPlugin;
  }
  return IsValidPluginId(name) ? StoreNameShape::kPluginFolder : StoreNameShape::kForeign;
}

StoreNameShape ShapeInPluginFolder(const std::string& name, EntryKind kind) {
  if (kind == EntryKind::kFolder) {
    if (IsStagingFolderName(name)) return StoreNameShape::kStagingFolder;
    return IsValidPluginVersion(name) ? StoreNameShape::kVersionEntry : StoreNameShape::kForeign;
  }
  if (kind != EntryKind::kFile) return StoreNameShape::kForeign;
  // The list is matched first, then a cut-off atomic write of the list or of a version file, and
  // only then a version file itself.
  if (name == kVersionsListName) return StoreNameShape::kVersionsList;
  const std::string target = platform::AtomicWriteTargetOf(name);
  if (target == kVersionsListName || IsVersionFileName(target)) {
    return StoreNameShape::kTemporaryFile;
  }
  return IsVersionFileName(name) ? StoreNameShape::kVersionEntry : StoreNameShape::kForeign;
}

}  // namespace

bool VersionStandsApart(const std::string& version) {
  if (version == kVersionsListName) return false;
  return std::none_of(std::begin(kVersionEntrySuffixes), std::end(kVersionEntrySuffixes),
                      [&](const char* suffix) { return *suffix != '\0' && version.ends_with(suffix); });
}

StoreNameShape ShapeOfStoreName(StoreFolder where, const std::string& name, EntryKind kind) {
  if (name.empty()) return StoreNameShape::kForeign;
  return where == StoreFolder::kRoot ? ShapeInRoot(name, kind) : ShapeInPluginFolder(name, kind);
}

bool MayRemoveStoreName(const StoreFolderKnowledge& folder, const std::string& name, EntryKind kind) {
  // Under a symbolic link, or beside an unsettled change, nothing goes, whatever its shape.
  if (!folder.realFolder || !folder.changesSettled) return false;
  switch (ShapeOfStoreName(folder.where, name, kind)) {
    case StoreNameShape::kRemovedPlugin:
    case StoreNameShape::kStagingFolder:
      return true;
    case StoreNameShape::kTemporaryFile:
    case StoreNameShape::kVersionEntry:
      // A version's name may look like a temporary one; an unknown list may name any of them.
      return folder.versionsKnown && !IsListedEntry(folder.versions, name);
    case StoreNameShape::kVersionsList:
    case StoreNameShape::kPluginFolder:
    case StoreNameShape::kForeign:
      return false;
  }
  // Reached only by a value outside StoreNameShape's members.
  return false;
}

}  // namespace plugins
