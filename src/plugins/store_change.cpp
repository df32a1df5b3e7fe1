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

int Step(const std::string& name) { return StepHook() ? StepHook()(name) : 0; }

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

// Moves back whatever the change had moved, entry by entry from the last: each entry's state is
// read from what exists, so this is right wherever the change stopped, and again after this
// stopped part-way. 0, or the errno of the step that failed.
int StoreChange::Undo(const std::string& pluginFolder, const std::string& stagingFolder,
                      const std::vector<Entry>& entries) {
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    const std::string staged = stagingFolder + "/" + e->staged;
    const std::string aside = staged + kAsideSuffix;
    const std::string final = pluginFolder + "/" + e->final;
    if (!Exists(staged) && Exists(final)) {
      if (int error = RenameOrErrno(final, staged)) return error;
    }
    if (e->existed && Exists(aside)) {
      if (int error = RenameOrErrno(aside, final)) return error;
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
  std::unique_ptr<StoreChange> change(new StoreChange(pluginFolder, name));
  // The staging folder's own name must last as long as anything moved into it.
  if ((*error = platform::SyncPath(pluginFolder)) != 0) return nullptr;
  return change;
}

StoreChange::~StoreChange() {
  if (!keep_) platform::RemoveTree(stagingFolder_);
}

std::string StoreChange::StagedPath(const std::string& stagedName) const { return stagingFolder_ + "/" + stagedName; }

void StoreChange::Replace(const std::string& stagedName, const std::string& finalName) {
  entries_.push_back({stagedName, finalName, false});
}

int StoreChange::MoveIn() {
  for (const Entry& e : entries_) {
    const std::string staged = stagingFolder_ + "/" + e.staged;
    const std::string final = pluginFolder_ + "/" + e.final;
    if (e.existed) {
      if (int error = Step("aside " + e.final)) return error;
      if (int error = RenameOrErrno(final, staged + kAsideSuffix)) return error;
    }
    if (int error = Step("move " + e.final)) return error;
    if (int error = RenameOrErrno(staged, final)) return error;
  }
  return 0;
}

int StoreChange::Commit() {
  json journal = json::array();
  for (Entry& e : entries_) {
    e.existed = Exists(pluginFolder_ + "/" + e.final);
    journal.push_back({{"existed", e.existed}, {"final", e.final}, {"staged", e.staged}});
  }
  const std::string journalPath = stagingFolder_ + "/" + kJournalName;
  const std::string journalText = DumpCompact(json{{"entries", journal}});
  int error = Step("journal");
  if (error == 0) platform::WriteFileAtomic(journalPath, journalText, 0644, true, &error);
  if (error != 0) return error;  // nothing was moved yet

  error = MoveIn();
  if (error == 0) error = Step("sync");
  if (error == 0) error = platform::SyncPath(pluginFolder_);
  if (error == 0) error = platform::SyncPath(stagingFolder_);
  // The commit point: without its journal the change is never undone.
  if (error == 0) error = Step("commit");
  if (error == 0 && ::unlink(journalPath.c_str()) != 0) error = errno;
  if (error == 0) {
    error = platform::SyncPath(stagingFolder_);
    // Whether a power loss keeps the commit is unknown now: undone, but only with the journal
    // back, so that the next start can finish the undo should this one stop part-way.
    if (error != 0 && !platform::WriteFileAtomic(journalPath, journalText)) return error;
  }
  if (error == 0) return 0;
  if (int undoError = Undo(pluginFolder_, stagingFolder_, entries_)) {
    keep_ = true;
    LogPrintf("[plugin] package store change in %s could not be undone (%s); the next start undoes it\n",
              stagingFolder_.c_str(), platform::DiskErrorCause(undoError).c_str());
  }
  return error;
}

bool IsStagingFolderName(const std::string& name) {
  static const std::string prefix = std::string(kStagingPrefix) + platform::kTempInfix;
  return name.compare(0, prefix.size(), prefix) == 0;
}

void RecoverStoreChanges(const std::string& pluginFolder) {
  for (const std::string& name : platform::ListDirectory(pluginFolder)) {
    if (!IsStagingFolderName(name)) continue;
    const std::string stagingFolder = pluginFolder + "/" + name;
    std::string text;
    if (platform::ReadFile(stagingFolder + "/" + kJournalName, &text, 1 << 20)) {
      std::vector<StoreChange::Entry> entries;
      const bool valid = StoreChange::ParseJournal(text, &entries);
      const int error = valid ? StoreChange::Undo(pluginFolder, stagingFolder, entries) : EINVAL;
      if (error != 0) {
        LogPrintf("[plugin] package store change in %s left as it is: %s\n", stagingFolder.c_str(),
                  valid ? platform::DiskErrorCause(error).c_str() : "its journal is unreadable");
        continue;
      }
      LogPrintf("[plugin] package store change cut off in %s undone\n", stagingFolder.c_str());
    } else if (Exists(stagingFolder + "/" + kJournalName)) {
      continue;  // unreadable now: it may still be needed
    }
    platform::RemoveTree(stagingFolder);
    LogPrintf("[plugin] package store: removed %s, left by work cut off\n", stagingFolder.c_str());
  }
}

void SetStoreChangeStepHookForTesting(std::function<int(const std::string& step)> hook) {
  StepHook() = std::move(hook);
}

}  // namespace plugins
