#pragma once
// One change of a plugin's store folder that replaces several entries at once (a version's tree,
// zip, files list and signature, and "versions.json"), made so that a crash, a power loss or a
// failed call at any step leaves the folder as it was before or as the change meant it, never
// in between.
//
// The caller writes and flushes every new entry inside a staging folder beside the entries it
// replaces (kStagingPrefix, the temporary-name infix and random letters: never a version's
// entry), then commits: an undo journal in the staging folder names each entry and whether it
// existed; each existing entry is moved aside into the staging folder and the new one moved in;
// the plugin folder is flushed; removing the journal is the commit point. A failure before that point moves
// everything back at once; a run killed before it is moved back by RecoverStoreChanges at the
// next start. The staging folder, holding what was replaced, is removed last.
//
// Threads: whoever holds PackageStoreMutex; nothing here locks. Ownership: a StoreChange owns its
// staging folder and removes it when destroyed, unless a failed undo still needs it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plugins {

// What every staging folder's name starts with: '~' is neither in a version nor in a plugin id.
inline constexpr const char kStagingPrefix[] = "~staging";
// Whether a name in a plugin folder is a staging folder's: kStagingPrefix and the infix.
bool IsStagingFolderName(const std::string& name);

class StoreChange {
 public:
  // Makes a staging folder in pluginFolder (which must exist); null with *error = errno when it
  // cannot.
  static std::unique_ptr<StoreChange> Begin(const std::string& pluginFolder, int* error);
  ~StoreChange();
  StoreChange(const StoreChange&) = delete;
  StoreChange& operator=(const StoreChange&) = delete;

  // pluginFolder's staging folder / stagedName: where the caller writes a new entry.
  std::string StagedPath(const std::string& stagedName) const;
  // The staged entry (a file or a folder, complete and flushed) replaces pluginFolder/finalName
  // at the commit. Both are plain names: no '/'.
  void Replace(const std::string& stagedName, const std::string& finalName);
  // Moves every staged entry in and makes that durable; 0, or the errno of the step that failed
  // after everything was moved back.
  int Commit();

 private:
  StoreChange(std::string pluginFolder, std::string stagingFolder);
  // Each replaced entry aside, then the staged one in; the errno of the first rename that fails.
  int MoveIn();

  struct Entry {
    std::string staged;
    std::string final;
    bool existed = false;
  };
  std::string pluginFolder_;
  std::string stagingFolder_;
  std::vector<Entry> entries_;
  bool keep_ = false;  // an undo failed: the journal and what it names must stay for the next start

  // Moves back whatever a change had moved, wherever it stopped; 0 or the errno that stopped it.
  static int Undo(const std::string& pluginFolder, const std::string& stagingFolder,
                  const std::vector<Entry>& entries);
  // The entries an undo journal names; false when the text is not a journal of plain names.
  static bool ParseJournal(const std::string& text, std::vector<Entry>* entries);
  friend void RecoverStoreChanges(const std::string& pluginFolder);
};

// Moves back every change a run left uncommitted in pluginFolder and removes every staging
// folder whose change is settled. Logs what it could not settle.
void RecoverStoreChanges(const std::string& pluginFolder);

// Tests only: called before each step of a commit with the step's name ("journal", "aside
// <name>", "move <name>", "sync", "commit"); an errno it returns fails that step, and a test can
// also end the process there. Empty: none.
void SetStoreChangeStepHookForTesting(std::function<int(const std::string& step)> hook);

}  // namespace plugins
