// The handover commands: export this machine's sealed bundle, import one
// bundle text, and the offline summary of the imported bundles.
#pragma once

#include <string>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "fleet/handover/handover.h"

namespace velk::commands {

handover::HandoverExportResult session_handover_export(dispatch::Arg<"siteRef", std::string> site_ref,
                                                       dispatch::Arg<"clientName", std::string> client_name,
                                                       dispatch::Arg<"findingsJson", std::string> findings_json,
                                                       dispatch::Arg<"logExcerptJson", std::string> log_excerpt_json,
                                                       dispatch::Arg<"note", std::string> note);

void register_session_handover_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
