// The field-care commands of the session record (subsystem 18): one
// session-metrics sample and the space lens.
#pragma once

#include "dispatch/command_table.h"
#include "maintenance/session_metrics/session_metrics.h"
#include "velk/base/result.h"

namespace velk::commands {

// The capture, then the process count; fails with "Session metrics worker
// failed: " when the task gives nothing.
Result<maintenance::SessionMetrics> session_metrics_snapshot();
// An empty report with the note "Zurar Arod worker failed." when the task
// gives nothing.
maintenance::SpaceLensReport space_lens_scan();

void register_field_care_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
