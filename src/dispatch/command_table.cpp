// The product's command table: every command of the program, in one list of
// family registrations. Nothing else registers commands.
#include "dispatch/command_table.h"

#include "dispatch/dispatch_commands.h"
#include "commands/app_shell/app_shell_commands.h"
// One include per command family: "commands/<family>/<family>_commands.h".
#include "commands/av/av_commands.h"
#include "commands/session_log/session_log_commands.h"
#include "commands/vantrel/vantrel_commands.h"

namespace velk::dispatch {

namespace {

void build_product_table(CommandTable& t) {
  register_dispatch_commands(t);
  commands::register_app_shell_commands(t);
  // One line per command family, e.g. register_threat_commands(t);
  register_av_commands(t);
  commands::register_session_log_commands(t);
  commands::register_vantrel_commands(t);

}

}  // namespace

const CommandTable& command_table() {
  static const CommandTable* const table = [] {
    auto* t = new CommandTable();
    build_product_table(*t);
    return t;
  }();
  return *table;
}

bool dispatch_command(Call&& call) { return command_table().dispatch(std::move(call)); }

void shell_deliver(Call call) {
  if (dispatch_command(std::move(call))) return;
  call.reply.reject_text(command_not_found_text(call.name));
}

}  // namespace velk::dispatch
