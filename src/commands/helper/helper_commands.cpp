#include "commands/helper/helper_commands.h"

namespace velk::commands {

// `arg` (a process id for kill) is read and changes nothing: no action runs.
ActionResult helper_run(dispatch::Arg<"actionId", std::string> action_id, dispatch::OptArg<"arg", std::string>) {
  return maintenance::helper_run_answer(*action_id);
}

}  // namespace velk::commands
