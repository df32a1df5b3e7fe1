#include "platform/files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/keystore.h"
#include "support/temp_folder.h"

namespace {

// The start-up sweep of writes cut off by a kill takes the temporary files by the exact names
// the host gives them, and nothing else of the folder.
TEST(InterruptedWrites, OnlyTheHostsOwnTemporaryNamesGo) {
  testsupport::TempFolder tmp{"qv-interrupted-"};
  const struct {
    const char* name;
    bool removed;
  } files[] = {
      {"installation-id.bin.tmp-0123456789ab", true},
      {"installation-id.bin.tmp-0123456789AB", false},
      {"installation-id.bin.tmp-0123456789a", false},
      {"installation-id.bin.tmp-0123456789abc", false},
      {"installation-id.bin.tmp-0123456789ab.txt", false},
      {"installation-id.bin", false},
      {"other.bin.tmp-0123456789ab", false},
      {"notes.tmp-1.txt", false},
      {".key-0123456789abcdef.tmp", true},
      {".key-0123456789ABCDEF.tmp", false},
      {".key-0123456789abcde.tmp", false},
      {".key-0123456789abcdef.tmp.txt", false},
      {".key-0123456789abcdef", false},
      {"device.pem", false},
  };
  for (const auto& file : files) std::ofstream(tmp / file.name) << "x";
  // Only regular files: a folder or a link of such a name is not a write of the host's.
  std::filesystem::create_directory(tmp / "installation-id.bin.tmp-aaaaaaaaaaaa");
  ASSERT_EQ(symlink("device.pem", (tmp / ".key-bbbbbbbbbbbbbbbb.tmp").c_str()), 0);

  EXPECT_EQ(platform::RemoveInterruptedAtomicWrites({tmp / "installation-id.bin"}), 1);
  EXPECT_EQ(platform::SweepInterruptedKeyWrites(tmp.str()), 1);
  for (const auto& file : files) EXPECT_EQ(std::filesystem::exists(tmp / file.name), !file.removed) << file.name;
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "installation-id.bin.tmp-aaaaaaaaaaaa"));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / ".key-bbbbbbbbbbbbbbbb.tmp"));
}

// Several writes in one folder and one in another, in one call: every named write's leftover
// goes, the leftover of a name not asked for stays, and a path without a folder is passed over.
TEST(InterruptedWrites, EveryPathsLeftoversGoInOneCall) {
  testsupport::TempFolder tmp{"qv-interrupted-"};
  std::filesystem::create_directory(tmp / "keys");
  const std::string leftovers[] = {"id.bin.tmp-0123456789ab", "settings.json.tmp-0123456789ab",
                                   "keys/stand-in.tmp-0123456789ab"};
  for (const std::string& name : leftovers) std::ofstream(tmp / name) << "x";
  std::ofstream(tmp / "other.json.tmp-0123456789ab") << "x";

  EXPECT_EQ(platform::RemoveInterruptedAtomicWrites(
                {tmp / "id.bin", tmp / "keys/stand-in", tmp / "settings.json", ""}),
            3);
  for (const std::string& name : leftovers) EXPECT_FALSE(std::filesystem::exists(tmp / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(tmp / "other.json.tmp-0123456789ab"));
}

}  // namespace
