// The protection bridge's local lab commands: the AMTSO export, the
// labelled-clean fixture check, the deny-decision soak, the evidence digest
// and the lab evidence pack.
#pragma once

#include <cstdint>

#include "bridge/lab_evidence/lab_exports.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "protection/realtime/deny_loop_soak/deny_loop_soak.h"
#include "velk/base/result.h"

namespace velk::commands::av_bridge {

}  // namespace velk::commands::av_bridge

namespace velk::commands {
void register_av_bridge_lab_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
