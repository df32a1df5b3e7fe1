#include "plugins/store_names.h"

#include <gtest/gtest.h>

namespace {

using plugins::EntryKind;
using plugins::MayRemoveStoreName;
using plugins::StoreFolder;
using plugins::StoreFolderKnowledge;

constexpr EntryKind kDir = EntryKind::kFolder;
constexpr EntryKind kFile = EntryKind::kFile;
constexpr EntryKind kLink = EntryKind::kOther;

StoreFolderKnowledge Plugin(bool real, bool settled, bool known, std::vector<std::string> versions = {}) {
  return {StoreFolder::kPlugin, real, settled, known, std::move(versions)};
}

TEST(StoreNames, MayThisNameGo) {
  const StoreFolderKnowledge listed = Plugin(true, true, true, {"1.0.0", "2.0.0"});
  const StoreFolderKnowledge empty = Plugin(true, true, true);
  const StoreFolderKnowledge unknownList = Plugin(true, true, false);
  const StoreFolderKnowledge unsettled = Plugin(true, false, true, {"1.0.0", "2.0.0"});
  const StoreFolderKnowledge linked = Plugin(false, true, true, {"1.0.0", "2.0.0"});
  const StoreFolderKnowledge root{StoreFolder::kRoot, true, true, false, {}};
  const StoreFolderKnowledge linkedRoot{StoreFolder::kRoot, false, true, false, {}};
  const std::string temp = std::string(".tmp-") + "0123456789ab";
  struct Case {
    const char* what;
    const StoreFolderKnowledge& folder;
    std::string name;
    EntryKind kind;
    bool mayGo;
  } cases[] = {
      // A known list: what it names stays, every other version entry goes.
      {"listed tree", listed, "1.0.0", kDir, false},
      {"listed zip", listed, "2.0.0.zip", kFile, false},
      {"listed signature", listed, "1.0.0.signature.json", kFile, false},
      {"the list", listed, "versions.json", kFile, false},
      {"displaced tree", listed, "0.9.0", kDir, true},
      {"displaced files list", listed, "0.9.0.files.json", kFile, true},
      {"cut-off signature write", listed, "1.0.0.signature.json" + temp, kFile, true},
      {"cut-off list write", listed, "versions.json" + temp, kFile, true},
      {"settled staging folder", listed, "~staging.tmp-Ab12Cd", kDir, true},
      {"an empty list leaves no version entry", empty, "1.0.0.zip", kFile, true},
      // Names the store never gives, or of a kind it never makes under that name, stay.
      {"user's file", listed, "notes.txt", kFile, false},
      // A file named like a version's zip cannot be told from one: in a plugin folder it is the store's.
      {"unlisted version's zip", listed, "photos.zip", kFile, true},
      {"user's temporary file", listed, "notes.tmp-1.txt", kFile, false},
      {"short temporary suffix", listed, "1.0.0.zip" + std::string(".tmp-") + "0a1b2c", kFile, false},
      {"staging-like name", listed, "~staging.tmp-Ab12Cd-copy", kDir, false},
      {"staging name on a file", listed, "~staging.tmp-Ab12Cd", kFile, false},
      {"removal name in a plugin folder", listed, "~gone.plugin.tmp-Zz9xY8", kDir, false},
      {"hidden file", listed, ".directory", kFile, false},
      {"empty name", listed, "", kFile, false},
      {"link named like a version", listed, "0.9.0", kLink, false},
      {"link named like a zip", listed, "0.9.0.zip", kLink, false},
      // A list that is unknown: no version entry goes; a temporary name may be a version's too.
      {"version entry, list unknown", unknownList, "1.0.0.zip", kFile, false},
      {"version folder, list unknown", unknownList, "1.0.0", kDir, false},
      {"temporary name, list unknown", unknownList, "1.0.0.zip" + temp, kFile, false},
      {"staging folder, list unknown", unknownList, "~staging.tmp-Ab12Cd", kDir, true},
      // A change that is not settled, or a folder reached through a link: nothing goes.
      {"displaced tree, change unsettled", unsettled, "0.9.0", kDir, false},
      {"staging folder, change unsettled", unsettled, "~staging.tmp-Ab12Cd", kDir, false},
      {"temporary file, change unsettled", unsettled, "1.0.0.zip" + temp, kFile, false},
      {"displaced tree, linked folder", linked, "0.9.0", kDir, false},
      {"staging folder, linked folder", linked, "~staging.tmp-Ab12Cd", kDir, false},
      // The root: only a cut-off removal goes.
      {"cut-off removal", root, "~gone.plugin.tmp-Zz9xY8", kDir, true},
      {"cut-off removal of an id holding the infix", root, "~a.tmp-b.tmp-Zz9xY8", kDir, true},
      {"a plugin's folder", root, "demo.plugin", kDir, false},
      {"removal of no valid id", root, "~Demo.tmp-Zz9xY8", kDir, false},
      {"removal name with a file's suffix", root, "~gone" + temp, kDir, false},
      {"removal name on a link", root, "~gone.plugin.tmp-Zz9xY8", kLink, false},
      {"user's file in the root", root, "~notes", kFile, false},
      {"cut-off removal, linked root", linkedRoot, "~gone.plugin.tmp-Zz9xY8", kDir, false},
  };
  for (const Case& c : cases) EXPECT_EQ(MayRemoveStoreName(c.folder, c.name, c.kind), c.mayGo) << c.what;
}

TEST(StoreNames, NamesThatLookAlike) {
  using plugins::ShapeOfStoreName;
  using Shape = plugins::StoreNameShape;
  struct Case {
    StoreFolder where;
    const char* name;
    EntryKind kind;
    Shape shape;
  } cases[] = {
      // A temporary name is a valid version string as well; upper-case hex is no name we give.
      {StoreFolder::kPlugin, "1.0.0.zip.tmp-0123456789ab", kFile, Shape::kTemporaryFile},
      {StoreFolder::kPlugin, "1.0.0.zip.tmp-0123456789AB", kFile, Shape::kForeign},
      {StoreFolder::kPlugin, "1.0.0.zip.tmp-0123456789ab", kDir, Shape::kVersionEntry},
      // "1.0.0.zip" is the zip of 1.0.0 as a file, and the tree of a version "1.0.0.zip" as a folder.
      {StoreFolder::kPlugin, "1.0.0.zip", kFile, Shape::kVersionEntry},
      {StoreFolder::kPlugin, "1.0.0.zip", kDir, Shape::kVersionEntry},
      {StoreFolder::kPlugin, "versions.json", kFile, Shape::kVersionsList},
      {StoreFolder::kPlugin, "~staging.tmp-Ab12Cd", kDir, Shape::kStagingFolder},
      // In the root the same name is the cut-off removal of a plugin "staging".
      {StoreFolder::kRoot, "~staging.tmp-Ab12Cd", kDir, Shape::kRemovedPlugin},
      {StoreFolder::kRoot, "demo.plugin", kDir, Shape::kPluginFolder},
      {StoreFolder::kRoot, "demo.plugin", kLink, Shape::kForeign},
  };
  for (const Case& c : cases) EXPECT_EQ(ShapeOfStoreName(c.where, c.name, c.kind), c.shape) << c.name;
  // A listed version whose name looks temporary stays.
  EXPECT_FALSE(MayRemoveStoreName(Plugin(true, true, true, {"1.0.0.zip.tmp-0123456789ab"}),
                                  "1.0.0.zip.tmp-0123456789ab", kDir));
}

// Two versions' entries never share a name unless one version ends in a file's suffix (or is the
// list's name): those are refused, every other valid version stands apart.
TEST(StoreNames, VersionsWhoseEntriesWouldTakeAnotherEntrysName) {
  const struct {
    const char* version;
    bool standsApart;
  } cases[] = {
      {"1.0.0", true},
      {"1.0.0+build.7", true},
      {"1.0.0.files", true},
      {"1.0.0.json", true},
      {"zip", true},
      {"versions", true},
      {"1.0.0.zip.tmp-0123456789ab", true},
      {"1.0.0.zip", false},
      {"1.0.0.files.json", false},
      {"1.0.0.signature.json", false},
      {".zip", false},
      {"versions.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plugins::VersionStandsApart(c.version), c.standsApart) << c.version;
}

}  // namespace
