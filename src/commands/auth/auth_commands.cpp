/*
 * Forwards each sign-in command to its maintenance function and returns the answer unchanged, with
 * no checks added here.
 */
#include "commands/auth/auth_commands.h"

namespace velk::commands {

maintenance::AuthOverview auth_overview() { return maintenance::auth_overview_read(); }
ActionResult auth_keychain_check() { return maintenance::auth_keychain_check_answer(); }
ActionResult auth_open_users_settings() { return maintenance::open_users_settings(); }

}  // namespace velk::commands
