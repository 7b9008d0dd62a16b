#include "commands/software/software_commands.h"

#include "care/software/actions.h"
#include "care/uninstaller/uninstall.h"

namespace velk::commands {

ActionResult software_uninstall_app(dispatch::Arg<"path", std::string> path,
                                    dispatch::OptArg<"confirmed", bool> confirmed) {
  if (!confirmed.value_or(false)) return care::unconfirmed_uninstall_answer(*path);
  return care::uninstall_application(*path);
}

ActionResult software_delete_app(dispatch::Arg<"path", std::string> path, dispatch::Arg<"consent", bool> consent,
                                 dispatch::Arg<"confirmationToken", std::string> confirmation_token) {
  return care::delete_app_answer(*path, *consent, *confirmation_token);
}

ActionResult software_gatekeeper_allow(dispatch::Arg<"path", std::string>) { return care::gatekeeper_allow_answer(); }

ActionResult software_brew_doctor() { return care::brew_doctor_answer(); }

}  // namespace velk::commands
