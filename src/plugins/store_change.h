#pragma once
// One change of a plugin's store folder that replaces several entries at once (a version's tree,
// zip, files list and signature, and "versions.json"), made so that a crash, a power loss or a
// failed call at any step leaves the folder as it was before or as the change meant it, never
// in between.
//
// The caller writes and flushes every new entry inside a staging folder beside the entries it
// replaces (kStagingPrefix, the temporary-name infix and random letters: never a version's
// entry), then commits, step by step (Step):
//   1. the staging folder is flushed, so the staged entries' names are on the disk before any
//      journal names them; then an undo journal in it names each entry and whether it existed;
//   2. each existing entry is moved aside into the staging folder and the new one moved in;
//   3. the plugin folder and the staging folder are flushed;
//   4. removing the journal is the commit point.
// A failure before that point moves everything back at once; a change a run left with its
// journal is moved back by SettleStoreChanges at the next start (or before the next change).
// The undo reads each entry's state from what exists, and takes a final entry back only when
// that proves it was moved in (what it replaced waits aside, or nothing was there before), so a
// staged name a power loss dropped never costs the entry the store had acknowledged.
//
// Nothing here deletes but the journal (at the commit point, or when an undo is complete): the
// staging folder, holding what was replaced, stays when the change ends, and the package store
// removes it once the change is settled (store_names.h decides).
//
// Threads: whoever holds PackageStoreMutex; nothing here locks.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/store_names.h"

namespace plugins {

// Whether a plugin folder holds any change that is not settled, and why not.
struct ChangeSettlement {
  bool settled = true;
  std::string cause;  // the first unsettled change's: the disk's words, or "its journal is unreadable"
};

class StoreChange {
 public:
  // Makes a staging folder in pluginFolder (which must exist); null with *error = errno when it
  // cannot.
  static std::unique_ptr<StoreChange> Begin(const std::string& pluginFolder, int* error);
  StoreChange(const StoreChange&) = delete;
  StoreChange& operator=(const StoreChange&) = delete;

  // pluginFolder's staging folder / stagedName: where the caller writes a new entry.
  std::string StagedPath(const std::string& stagedName) const;
  // The staged entry (a file or a folder, complete and flushed) replaces pluginFolder/finalName
  // at the commit. Both are plain names: no '/'.
  void Replace(const std::string& stagedName, const std::string& finalName);
  // Takes the change through its steps; 0, or the errno of the step that failed, after which
  // everything was moved back or, if that failed as well, is left for the next start to settle.
  int Commit();

 private:
  // Where a change is. Each step follows the one before; a failed step leaves the change where
  // it was, for Commit to undo.
  enum class Step {
    kStaging,     // the caller writes the new entries; nothing is moved and no journal names them
    kJournalled,  // the staged entries' names and the journal are on the disk
    kMovedIn,     // every new entry is in place and flushed; the journal still undoes it all
    kCommitted,   // the journal is gone: the change stands
  };
  struct Entry {
    std::string staged;
    std::string final;
    bool existed = false;
  };
  // Where one entry of a change is, read from what exists: a change and an undo may each stop
  // between any two renames.
  enum class EntryState {
    kInStaging,   // the staged entry has not moved (or was moved back); the final one is as it was
    kMovedAside,  // what it replaces waits in the staging folder, and nothing is in its place
    kMovedIn,     // the staged entry is in place; what it replaced, if anything, waits aside
  };

  StoreChange(std::string pluginFolder, std::string stagingFolder);
  // Step 1: the staged names, then the journal, on the disk.
  int WriteJournal();
  // Step 2: each replaced entry aside, then the staged one in; the errno of the first rename that
  // fails.
  int MoveIn();
  // Step 3: both folders flushed.
  int FlushMoves();
  // Step 4: the journal removed, durably; should that last flush fail, whether a power loss
  // keeps the commit is unknown, so the change is undone after all, but only with its journal
  // back.
  int RemoveJournal();

  static EntryState StateOf(const std::string& pluginFolder, const std::string& stagingFolder, const Entry& entry);
  // Moves back whatever a change had moved, wherever it stopped; 0 or the errno that stopped it.
  static int Undo(const std::string& pluginFolder, const std::string& stagingFolder,
                  const std::vector<Entry>& entries);
  // The entries an undo journal names; false when the text is not a journal of plain names.
  static bool ParseJournal(const std::string& text, std::vector<Entry>* entries);
  friend ChangeSettlement SettleStoreChanges(const std::string& pluginFolder);

  std::string pluginFolder_;
  std::string stagingFolder_;
  std::vector<Entry> entries_;
  std::string journalText_;
  Step step_ = Step::kStaging;
};

// Moves back every change a run left with its journal in pluginFolder (a real folder), logging
// each; what it cannot move back, or whose journal does not read, stays as it is and is logged.
// Removes nothing but the journals of the changes it undoes.
ChangeSettlement SettleStoreChanges(const std::string& pluginFolder);

// What lstat says path is (kOther also when it cannot say); kFolder is a folder of its own, never
// a symbolic link to one.
EntryKind KindOfEntry(const std::string& path);

// Whether the staging folder (a real folder) still holds a change's journal, or cannot be looked
// into: its change is then not settled.
bool HoldsUnsettledChange(const std::string& stagingFolder);

// Tests only: called before each step of a commit with the step's name ("flush staged",
// "journal", "aside <name>", "move <name>", "sync", "commit"); an errno it returns fails that
// step, and a test can also end the process there. Empty: none.
void SetStoreChangeStepHookForTesting(std::function<int(const std::string& step)> hook);

}  // namespace plugins
