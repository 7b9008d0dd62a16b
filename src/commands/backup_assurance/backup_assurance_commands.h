// The backup-assurance commands: the scan, and the three actions that would
// change or record backup facts, which answer that they are unavailable.
#pragma once

#include <cstdint>
#include <string>

#include "assurance/backup_assurance/backup_assurance.h"
#include "assurance/case_store/replies.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands::backup_assurance {

assurance::LedgerActionReply backup_assurance_set_threshold(dispatch::Arg<"hours", std::uint32_t> hours);
assurance::LedgerActionReply backup_assurance_mark_verified(dispatch::Arg<"note", std::string> note);
assurance::LedgerActionReply backup_assurance_log_restore_drill(dispatch::Arg<"outcome", std::string> outcome,
                                                                dispatch::Arg<"detail", std::string> detail);

}  // namespace velk::commands::backup_assurance

namespace velk::commands {
void register_backup_assurance_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
