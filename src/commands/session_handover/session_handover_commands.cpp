/*
 * Gathers the five texts of an export request into one struct and hands it to the handover code,
 * which builds the sealed bundle. The struct is filled by position and all five are strings, so
 * swapping two would still compile.
 */
#include "commands/session_handover/session_handover_commands.h"

#include <utility>

namespace velk::commands {

handover::HandoverExportResult session_handover_export(dispatch::Arg<"siteRef", std::string> site_ref,
                                                       dispatch::Arg<"clientName", std::string> client_name,
                                                       dispatch::Arg<"findingsJson", std::string> findings_json,
                                                       dispatch::Arg<"logExcerptJson", std::string> log_excerpt_json,
                                                       dispatch::Arg<"note", std::string> note) {
  return handover::export_handover({std::move(*site_ref), std::move(*client_name), std::move(*findings_json),
                                    std::move(*log_excerpt_json), std::move(*note)});
}

}  // namespace velk::commands
