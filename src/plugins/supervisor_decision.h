#pragma once
// What a plugin run's supervisor does after each poll of its child, as pure functions over a
// snapshot of the run's record and what the poll saw, so every rule can be tested without a
// child: go on polling (asking for the plugin to be online once its token has aged out), restart
// a crashed realtime run after a growing delay, or end the run; and how a restart that its
// checks refused ends the run.
//
// Threads: the supervisor thread of each run (plugin_host.cpp) takes the snapshot and applies the
// decision under PluginRegistryMutex. Nothing here locks, waits, reads a clock or publishes.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace plugins {

// At most this many restarts of a run within one restart-count window.
inline constexpr int32_t kPluginMaxRestarts = 3;

// The limits the supervisor works by (from PluginHostServices; tests shorten them).
struct RestartRules {
  // Before the 1st, 2nd, 3rd (and any later) restart.
  std::array<std::chrono::milliseconds, 4> delays;
  // A process of the run that lasted this long starts the restart count again.
  std::chrono::steady_clock::duration countReset;
};

// What the supervisor read of its run's record, under the registry mutex.
struct RunSnapshot {
  std::string mode;  // "realtime" or "decode"
  int32_t restarts = 0;
  uint32_t pid = 0;  // of the process polled
  std::chrono::steady_clock::duration lasted{};  // since that process started
  bool tokenStale = false;  // IsPluginTokenStale
};

// What one poll saw of the child.
struct PollOutcome {
  bool exited = false;
  int exitCode = 0;  // exited only
};

// One "rt.plugin" status to publish.
struct RunStatus {
  const char* state = "";
  int32_t pid = 0;
  int32_t restarts = 0;
  bool needsOnline = false;
};

enum class SupervisorAction {
  KeepPolling,      // still running
  MarkNeedsOnline,  // still running, but its token has aged out
  Restart,          // publish `status` ("restarting"), wait `delay`, check and start again
  End,              // the run is over: `status` is its last
};

struct SupervisorDecision {
  SupervisorAction action = SupervisorAction::KeepPolling;
  int32_t restarts = 0;     // the record's restart count from now on
  bool tokenFresh = false;  // the record's needs-online mark is cleared
  std::chrono::milliseconds delay{0};  // Restart only
  RunStatus status;                    // Restart and End only

  // The program ended: what it left behind in its job goes with it.
  bool endJob() const { return action == SupervisorAction::Restart || action == SupervisorAction::End; }
  // The record is marked stopped.
  bool stopped() const { return action == SupervisorAction::End; }
};

SupervisorDecision DecideAfterPoll(const RunSnapshot& run, const PollOutcome& poll, const RestartRules& rules);

// Which check before a restart stopped it.
enum class RestartRefusal {
  Token,    // the armed token may no longer publish: the page must bring the plugin online again
  Package,  // the package is missing, or its signed launch or its files no longer check out
  Spawn,    // the new process could not be created
};

// The last status of a run whose restart (counted in restarts) was refused.
RunStatus EndOfRefusedRestart(RestartRefusal refusal, int32_t restarts);

}  // namespace plugins
