#include "plugins/store_change.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/paths.h"

using nlohmann::json;

namespace plugins {
namespace {

const char kJournalName[] = "undo.json";
// Where an entry that a change replaces waits until the change is settled.
const char kAsideSuffix[] = ".old";

std::function<int(const std::string&)>& StepHook() {
  static auto* hook = new std::function<int(const std::string&)>;
  return *hook;
}

int RunStepHook(const std::string& name) { return StepHook() ? StepHook()(name) : 0; }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int RenameOrErrno(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

StoreChange::EntryState StoreChange::StateOf(const std::string& pluginFolder, const std::string& stagingFolder,
                                             const Entry& entry) {
  const std::string staged = stagingFolder + "/" + entry.staged;
  const bool aside = entry.existed && Exists(staged + kAsideSuffix);
  const bool final = Exists(pluginFolder + "/" + entry.final);
  if (Exists(staged)) return aside ? EntryState::kMovedAside : EntryState::kInStaging;
  // The staged entry is gone from the staging folder. That alone does not prove it moved in: a
  // power loss may have dropped its name. Only what replaced entries leave proves it: the one it
  // replaced waiting aside, or a final entry where none was before. Otherwise the final entry is
  // the one the store acknowledged, and it stays.
  if (entry.existed) return aside ? (final ? EntryState::kMovedIn : EntryState::kMovedAside) : EntryState::kInStaging;
  return final ? EntryState::kMovedIn : EntryState::kInStaging;
}

// Moves back whatever the change had moved, entry by entry from the last: each entry's state is
// read from what exists, so this is right wherever the change stopped, and again after this
// stopped part-way. 0, or the errno of the step that failed.
int StoreChange::Undo(const std::string& pluginFolder, const std::string& stagingFolder,
                      const std::vector<Entry>& entries) {
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    const std::string staged = stagingFolder + "/" + e->staged;
    const std::string final = pluginFolder + "/" + e->final;
    switch (StateOf(pluginFolder, stagingFolder, *e)) {
      case EntryState::kMovedIn:
        if (int error = RenameOrErrno(final, staged)) return error;
        if (e->existed) {
          if (int error = RenameOrErrno(staged + kAsideSuffix, final)) return error;
        }
        break;
      case EntryState::kMovedAside:
        if (int error = RenameOrErrno(staged + kAsideSuffix, final)) return error;
        break;
      case EntryState::kInStaging:
        break;
    }
  }
  if (int error = platform::SyncPath(pluginFolder)) return error;
  if (::unlink((stagingFolder + "/" + kJournalName).c_str()) != 0 && errno != ENOENT) return errno;
  return platform::SyncPath(stagingFolder);
}

bool StoreChange::ParseJournal(const std::string& text, std::vector<Entry>* entries) {
  // Written whole by an atomic replace: a journal that does not read as one was not ours.
  const json journal = json::parse(text, nullptr, false);
  if (!journal.is_object() || !journal.contains("entries") || !journal["entries"].is_array()) return false;
  for (const json& e : journal["entries"]) {
    if (!e.is_object() || !e.value("staged", json()).is_string() || !e.value("final", json()).is_string() ||
        !e.value("existed", json()).is_boolean()) {
      return false;
    }
    entries->push_back({e["staged"].get<std::string>(), e["final"].get<std::string>(), e["existed"].get<bool>()});
    if (!IsPlainName(entries->back().staged) || !IsPlainName(entries->back().final)) return false;
  }
  return true;
}

StoreChange::StoreChange(std::string pluginFolder, std::string stagingFolder)
    : pluginFolder_(std::move(pluginFolder)), stagingFolder_(std::move(stagingFolder)) {}

std::unique_ptr<StoreChange> StoreChange::Begin(const std::string& pluginFolder, int* error) {
  std::string name = pluginFolder + "/" + kStagingPrefix + platform::kTempInfix + "XXXXXX";
  if (!::mkdtemp(name.data())) {
    *error = errno;
    return nullptr;
  }
  // The staging folder's own name must last as long as anything moved into it.
  if ((*error = platform::SyncPath(pluginFolder)) != 0) return nullptr;
  return std::unique_ptr<StoreChange>(new StoreChange(pluginFolder, name));
}

std::string StoreChange::StagedPath(const std::string& stagedName) const { return stagingFolder_ + "/" + stagedName; }

void StoreChange::Replace(const std::string& stagedName, const std::string& finalName) {
  entries_.push_back({stagedName, finalName, false});
}

int StoreChange::WriteJournal() {
  json journal = json::array();
  for (Entry& e : entries_) {
    e.existed = Exists(pluginFolder_ + "/" + e.final);
    journal.push_back({{"existed", e.existed}, {"final", e.final}, {"staged", e.staged}});
  }
  journalText_ = DumpCompact(json{{"entries", journal}});
  // The undo takes an entry's absence from the staging folder as a sign that it moved in, so
  // the names the journal speaks of reach the disk before the journal does.
  if (int error = RunStepHook("flush staged")) return error;
  if (int error = platform::SyncPath(stagingFolder_)) return error;
  int error = RunStepHook("journal");
  if (error == 0) platform::WriteFileAtomic(StagedPath(kJournalName), journalText_, 0644, true, &error);
  if (error == 0) step_ = Step::kJournalled;
  return error;
}

int StoreChange::MoveIn() {
  for (const Entry& e : entries_) {
    const std::string staged = stagingFolder_ + "/" + e.staged;
    const std::string final = pluginFolder_ + "/" + e.final;
    if (e.existed) {
      if (int error = RunStepHook("aside " + e.final)) return error;
      if (int error = RenameOrErrno(final, staged + kAsideSuffix)) return error;
    }
    if (int error = RunStepHook("move " + e.final)) return error;
    if (int error = RenameOrErrno(staged, final)) return error;
  }
  return 0;
}

int StoreChange::FlushMoves() {
  int error = RunStepHook("sync");
  if (error == 0) error = platform::SyncPath(pluginFolder_);
  if (error == 0) error = platform::SyncPath(stagingFolder_);
  if (error == 0) step_ = Step::kMovedIn;
  return error;
}

int StoreChange::RemoveJournal() {
  const std::string journalPath = StagedPath(kJournalName);
  if (int error = RunStepHook("commit")) return error;
  if (::unlink(journalPath.c_str()) != 0) return errno;
  step_ = Step::kCommitted;
  const int error = platform::SyncPath(stagingFolder_);
  // Whether a power loss keeps the commit is unknown now: undone after all, but only with the
  // journal back, so that the next start can finish the undo should this one stop part-way.
  if (error != 0 && platform::WriteFileAtomic(journalPath, journalText_)) step_ = Step::kMovedIn;
  return error;
}

int StoreChange::Commit() {
  int error = WriteJournal();
  if (error == 0) error = MoveIn();
  if (error == 0) error = FlushMoves();
  if (error == 0) error = RemoveJournal();
  // Committed, though perhaps not durably when the last flush failed and the journal could not
  // be put back: the folder holds the change, consistently, and nothing records another state.
  if (step_ == Step::kCommitted) return error;
  if (step_ == Step::kStaging && !Exists(StagedPath(kJournalName))) {
    return error;  // no journal ever named a move: nothing to undo
  }
  if (int undoError = Undo(pluginFolder_, stagingFolder_, entries_)) {
    LogPrintf("[plugin] package store change in %s could not be undone (%s); the next start undoes it\n",
              stagingFolder_.c_str(), platform::DiskErrorCause(undoError).c_str());
  }
  return error;
}

EntryKind KindOfEntry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::kOther;
  return S_ISDIR(st.st_mode) ? EntryKind::kFolder : S_ISREG(st.st_mode) ? EntryKind::kFile : EntryKind::kOther;
}

bool HoldsUnsettledChange(const std::string& stagingFolder) {
  struct stat st;
  return ::lstat((stagingFolder + "/" + kJournalName).c_str(), &st) == 0 || errno != ENOENT;
}

ChangeSettlement SettleStoreChanges(const std::string& pluginFolder) {
  ChangeSettlement settlement;
  auto leftAsItIs = [&](const std::string& stagingFolder, const std::string& cause) {
    LogPrintf("[plugin] package store change in %s left as it is: %s; nothing in its plugin's folder is removed\n",
              stagingFolder.c_str(), cause.c_str());
    if (settlement.settled) settlement = {false, cause};
  };
  for (const std::string& name : platform::ListDirectory(pluginFolder)) {
    const std::string stagingFolder = pluginFolder + "/" + name;
    // A name of that shape that is no folder of its own holds no change.
    if (ShapeOfStoreName(StoreFolder::kPlugin, name, KindOfEntry(stagingFolder)) != StoreNameShape::kStagingFolder) {
      continue;
    }
    std::string text;
    if (!platform::ReadFile(stagingFolder + "/" + kJournalName, &text, 1 << 20)) {
      // No journal: the change never reached its first move, or it was committed.
      if (HoldsUnsettledChange(stagingFolder)) leftAsItIs(stagingFolder, "its journal is unreadable");
      continue;
    }
    std::vector<StoreChange::Entry> entries;
    if (!StoreChange::ParseJournal(text, &entries)) {
      leftAsItIs(stagingFolder, "its journal is unreadable");
    } else if (const int error = StoreChange::Undo(pluginFolder, stagingFolder, entries)) {
      leftAsItIs(stagingFolder, platform::DiskErrorCause(error));
    } else {
      LogPrintf("[plugin] package store change cut off in %s undone\n", stagingFolder.c_str());
    }
  }
  return settlement;
}

void SetStoreChangeStepHookForTesting(std::function<int(const std::string& step)> hook) {
  StepHook() = std::move(hook);
}

}  // namespace plugins
