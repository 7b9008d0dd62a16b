#include "commands/auth/auth_commands.h"

namespace velk::commands {

maintenance::AuthOverview auth_overview() { return maintenance::auth_overview_read(); }
ActionResult auth_keychain_check() { return maintenance::auth_keychain_check_answer(); }
ActionResult auth_open_users_settings() { return maintenance::open_users_settings(); }

void register_auth_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  t.sync("auth_overview", Subsystem::Maintenance, &auth_overview);
  t.sync("auth_keychain_check", Subsystem::Maintenance, &auth_keychain_check);
  t.sync("auth_open_users_settings", Subsystem::Maintenance, &auth_open_users_settings);
}

}  // namespace velk::commands
