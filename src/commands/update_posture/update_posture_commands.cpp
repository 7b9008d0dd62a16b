/*
 * Runs the apply worker as a blocking task and waits for its result. If the task itself fails, the
 * answer is an unsuccessful result carrying the error's description.
 */
#include "commands/update_posture/update_posture_commands.h"

#include "dispatch/runtime.h"

namespace velk::commands {

care::UpdateApplyResult update_posture_apply(dispatch::Arg<"itemId", std::string> item_id) {
  // The closure takes a copy of the id, since the failure result below needs it too.
  auto done = dispatch::join_blocking([id = *item_id] { return care::update_posture_apply_worker(id); });
  if (done) return std::move(*done);
  return care::UpdateApplyResult{false, "Update apply worker failed: " + done.error().describe(), "",
                                 "update_posture_apply", *item_id, std::nullopt, std::nullopt};
}

}  // namespace velk::commands
