#include "plugins/supervisor_decision.h"

#include <algorithm>

#include "plugins/plugin_registry.h"

namespace plugins {

SupervisorDecision DecideAfterPoll(const RunSnapshot& run, const PollOutcome& poll, const RestartRules& rules) {
  SupervisorDecision decision;
  decision.tokenFresh = !run.tokenStale;
  // A process that lasted the whole window starts the count again, whether it runs on or ended.
  decision.restarts = run.lasted >= rules.countReset ? 0 : run.restarts;
  if (!poll.exited) {
    decision.action = run.tokenStale ? SupervisorAction::MarkNeedsOnline : SupervisorAction::KeepPolling;
    return decision;
  }
  // Only a crashed realtime run comes back; a clean exit and a decode run end at once.
  if (run.mode == "realtime" && poll.exitCode != 0 && decision.restarts < kPluginMaxRestarts) {
    decision.action = SupervisorAction::Restart;
    decision.restarts += 1;
    const size_t delayIndex = static_cast<size_t>(std::min(decision.restarts - 1, 3));
    decision.delay = rules.delays[delayIndex];
    decision.status = {PluginState::kRestarting, 0, decision.restarts, false};
    return decision;
  }
  decision.action = SupervisorAction::End;
  decision.status = {poll.exitCode == 0 ? PluginState::kStopped : PluginState::kCrashed,
                     static_cast<int32_t>(run.pid), decision.restarts, false};
  return decision;
}

RunStatus EndOfRefusedRestart(RestartRefusal refusal, int32_t restarts) {
  switch (refusal) {
    case RestartRefusal::Token:
      // "stopped" with the needs-online flag, so the page can ask for a fresh token.
      return {PluginState::kStopped, 0, restarts, true};
    case RestartRefusal::Package:
      return {PluginState::kCrashed, -1, restarts, false};
    case RestartRefusal::Spawn:
      break;
  }
  return {PluginState::kCrashed, 0, restarts, false};
}

}  // namespace plugins
