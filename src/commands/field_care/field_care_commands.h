// The field-care commands: the visit ("Full System Scan"), one
// session-metrics sample and the space lens.
#pragma once

#include <string>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "maintenance/field_care/field_care.h"
#include "maintenance/session_metrics/session_metrics.h"
#include "velk/base/result.h"

namespace velk::commands {

// The capture, then the process count; fails with "Session metrics worker
// failed: " when the task gives nothing.
Result<maintenance::SessionMetrics> session_metrics_snapshot();
// An empty report with the note "Zurar Arod worker failed." when the task
// gives nothing.
maintenance::SpaceLensReport space_lens_scan();

// The visit on one blocking task, its rows sent as "field-care-progress"
// through the application. The purge runs only when `purgeCaches` is given
// and the consent gate accepts the consent and the "field-care-purge" token
// before the visit starts; a refusal is put in front of the summary.
maintenance::FieldCareResult field_care_run(dispatch::Arg<"purgeCaches", bool> purge_caches,
                                            dispatch::OptArg<"consent", bool> consent,
                                            dispatch::OptArg<"confirmationToken", std::string> confirmation_token,
                                            dispatch::App app);

void register_field_care_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
