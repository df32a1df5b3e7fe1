/*
 * Tests DecideAfterPoll, which takes the state of a supervised plugin run and the result of one
 * poll, and decides whether to keep polling, flag that the run needs to go online, restart after a
 * delay, or end the run. It also tests EndOfRefusedRestart, which builds the final status when a
 * restart cannot go ahead. Each case compares the action, the restart count carried forward, the
 * delay and the status text produced by Text.
 */
#include "plugins/supervisor_decision.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using plugins::PollOutcome;
using plugins::RestartRefusal;
using plugins::RunSnapshot;
using plugins::RunStatus;
using plugins::SupervisorAction;
using plugins::SupervisorDecision;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Backoff delays and the window in which crashes are counted. Restart n waits delay n-1 (500,
// 1000, 2000 ms). A fourth crash inside 60 s ends the run, so these cases never reach the 5000 ms
// entry.
const plugins::RestartRules kRules{{milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(5000)},
                                   seconds(60)};
constexpr uint32_t kPid = 4242;

// Every snapshot carries kPid. A crash status shows that pid, while a restarting status shows pid
// 0.
RunSnapshot Snapshot(const char* mode, int32_t restarts, seconds lasted = seconds(1), bool tokenStale = false) {
  return {.mode = mode, .restarts = restarts, .pid = kPid, .lasted = lasted, .tokenStale = tokenStale};
}

// A poll that has not exited, so its exit code is not used.
const PollOutcome kRunning{false, 0};
PollOutcome Exit(int code) { return {true, code}; }

// "state:pid:restarts", with ":needsOnline" when flagged; "" for no status.
std::string Text(const RunStatus& status) {
  // An empty state means the decision carries no status, for example while the run keeps polling.
  if (std::string(status.state).empty()) return "";
  return std::string(status.state) + ":" + std::to_string(status.pid) + ":" + std::to_string(status.restarts) +
         (status.needsOnline ? ":needsOnline" : "");
}

// Example: "second crash" starts with restarts 1 and exits with code 1, which gives Restart, a
// count of 2, a delay of 1000 ms and "restarting:0:2". A run that lasted the full 60 s starts
// counting again from 0. Decode runs are never restarted.
TEST(SupervisorDecision, AfterEachPoll) {
  struct Case {
    const char* name;
    RunSnapshot run;
    PollOutcome poll;
    SupervisorAction action;
    int32_t restarts;  // the record's count from now on
    milliseconds delay;
    std::string status;
  } cases[] = {
      {"running", Snapshot("realtime", 2), kRunning, SupervisorAction::KeepPolling, 2, milliseconds(0), ""},
      {"running with an aged-out token", Snapshot("realtime", 0, seconds(1), true), kRunning,
       SupervisorAction::MarkNeedsOnline, 0, milliseconds(0), ""},
      {"running for a minute resets the count", Snapshot("realtime", 3, seconds(60)), kRunning,
       SupervisorAction::KeepPolling, 0, milliseconds(0), ""},
      {"first crash", Snapshot("realtime", 0), Exit(1), SupervisorAction::Restart, 1, milliseconds(500),
       "restarting:0:1"},
      {"second crash", Snapshot("realtime", 1), Exit(1), SupervisorAction::Restart, 2, milliseconds(1000),
       "restarting:0:2"},
      {"third crash", Snapshot("realtime", 2), Exit(1), SupervisorAction::Restart, 3, milliseconds(2000),
       "restarting:0:3"},
      {"fourth crash within the minute", Snapshot("realtime", 3, seconds(59)), Exit(1), SupervisorAction::End, 3,
       milliseconds(0), "crashed:4242:3"},
      {"crash after a minute counts as the first", Snapshot("realtime", 3, seconds(60)), Exit(1),
       SupervisorAction::Restart, 1, milliseconds(500), "restarting:0:1"},
      {"killed by a signal", Snapshot("realtime", 0), Exit(128 + 9), SupervisorAction::Restart, 1, milliseconds(500),
       "restarting:0:1"},
      {"an aged-out token does not keep a crash from restarting", Snapshot("realtime", 0, seconds(1), true), Exit(1),
       SupervisorAction::Restart, 1, milliseconds(500), "restarting:0:1"},
      {"clean exit", Snapshot("realtime", 0), Exit(0), SupervisorAction::End, 0, milliseconds(0), "stopped:4242:0"},
      {"clean exit after restarts", Snapshot("realtime", 2), Exit(0), SupervisorAction::End, 2, milliseconds(0),
       "stopped:4242:2"},
      {"decode crash", Snapshot("decode", 0), Exit(1), SupervisorAction::End, 0, milliseconds(0), "crashed:4242:0"},
      {"decode clean exit", Snapshot("decode", 0), Exit(0), SupervisorAction::End, 0, milliseconds(0), "stopped:4242:0"},
  };
  // Besides the table fields, these are checked on every case: endJob follows whether the process
  // exited, stopped follows the End action, and tokenFresh is the reverse of tokenStale.
  for (const Case& c : cases) {
    const SupervisorDecision decision = plugins::DecideAfterPoll(c.run, c.poll, kRules);
    EXPECT_EQ(decision.action, c.action) << c.name;
    EXPECT_EQ(decision.restarts, c.restarts) << c.name;
    EXPECT_EQ(decision.delay, c.delay) << c.name;
    EXPECT_EQ(Text(decision.status), c.status) << c.name;
    EXPECT_EQ(decision.endJob(), c.poll.exited) << c.name;
    EXPECT_EQ(decision.stopped(), c.action == SupervisorAction::End) << c.name;
    EXPECT_EQ(decision.tokenFresh, !c.run.tokenStale) << c.name;
  }
}

// A refusal keeps the restart count it is given. Only a refused token gives stopped with
// needsOnline; a package refusal reports pid -1 and a spawn refusal reports pid 0.
TEST(SupervisorDecision, ARefusedRestartEndsTheRun) {
  const struct {
    RestartRefusal refusal;
    const char* status;
  } cases[] = {
      {RestartRefusal::Token, "stopped:0:2:needsOnline"},
      {RestartRefusal::Package, "crashed:-1:2"},
      {RestartRefusal::Spawn, "crashed:0:2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(plugins::EndOfRefusedRestart(c.refusal, 2)), c.status) << c.status;
}

}  // namespace
