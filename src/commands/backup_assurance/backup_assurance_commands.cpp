/*
 * Answers three backup actions with a fixed refusal. Each handler passes its own command name and
 * a summary to one helper, which fills a failed result and hands it to answer_ledger_action for
 * the reply.
 */
#include "commands/backup_assurance/backup_assurance_commands.h"

#include <string>
#include <string_view>
#include <utility>

namespace velk::commands::backup_assurance {
namespace {

// Backup facts cannot be changed or recorded yet: the decoded values are not
// used and nothing is stored.
assurance::LedgerActionReply unavailable(std::string_view command, std::string_view summary) {
  assurance::LedgerActionResult r;
  r.ok = false;
  r.summary = std::string(summary);
  r.command = std::string(command);
  return assurance::answer_ledger_action(std::move(r));
}

}  
// The parameter is unnamed because its value is not read, but its type still counts: the
// dispatcher refuses hours such as 4294967296 or "48" before this body runs.
assurance::LedgerActionReply backup_assurance_set_threshold(dispatch::Arg<"hours", std::uint32_t>) {
  return unavailable("backup_assurance_set_threshold", "Unavailable on Windows.");
}

assurance::LedgerActionReply backup_assurance_mark_verified(dispatch::Arg<"note", std::string>) {
  return unavailable("backup_assurance_mark_verified", "Unavailable on Windows — cannot invent a verified backup.");
}

assurance::LedgerActionReply backup_assurance_log_restore_drill(dispatch::Arg<"outcome", std::string>,
                                                                dispatch::Arg<"detail", std::string>) {
  return unavailable("backup_assurance_log_restore_drill", "Unavailable on Windows.");
}

}  // namespace velk::commands::backup_assurance
