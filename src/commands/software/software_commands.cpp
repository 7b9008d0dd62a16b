/*
 * Hands the page's uninstall and Gatekeeper requests to system care, which makes the answers.
 */
#include "commands/software/software_commands.h"

namespace velk::commands {

ActionResult software_uninstall_app(dispatch::Arg<"path", std::string> path,
                                    dispatch::OptArg<"confirmed", bool> confirmed) {
  // An absent flag counts as false, so leaving it out never starts an uninstall.
  if (!confirmed.value_or(false)) return care::unconfirmed_uninstall_answer(*path);
  return care::uninstall_application(*path);
}

ActionResult software_gatekeeper_allow(dispatch::Arg<"path", std::string>) { return care::gatekeeper_allow_answer(); }

}  // namespace velk::commands
