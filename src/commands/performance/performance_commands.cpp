/*
 * Answers the performance and reset commands without starting work. Most answers are fixed care
 * statements turned into failed results by one converter; the reset status is a default-built
 * record.
 */
#include "commands/performance/performance_commands.h"

namespace velk::commands {

// Sets ok to false whatever the statement says, and copies its texts into owned strings.
ActionResult answer_action_result(const care::FixedAnswer& statement) {
  return ActionResult{false, std::string(statement.summary), std::string(statement.detail),
                      std::string(statement.command)};
}

ActionResult performance_kill_process(dispatch::Arg<"pid", std::uint32_t>) {
  return answer_action_result(care::kKillProcessAnswer);
}

ActionResult performance_reindex_spotlight() { return answer_action_result(care::kReindexSpotlightAnswer); }

care::ResetStatus ostel_reset_status() { return care::ResetStatus{}; }

ActionResult ostel_reset_preview() { return answer_action_result(care::kResetPreviewAnswer); }

ActionResult ostel_reset_run() { return answer_action_result(care::kResetRunAnswer); }

}  // namespace velk::commands
