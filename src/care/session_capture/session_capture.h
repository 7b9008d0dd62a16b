// One session-metrics sample of the machine, measured with the vitals
// sampler and rounded as the sample record keeps it.
#pragma once

#include <string>

#include "diagnostics/vitals/vitals.h"
#include "maintenance/session_metrics/session_metrics.h"

namespace velk::care {

// The reading rounded: disk and memory to 2 decimals (halves away from
// zero), the used share of the disk to a whole percent (0 without a size),
// the processor use as it is. processCount is only the number of busiest
// processes listed (at most 5); callers that report a count run
// maintenance::refresh_process_count afterwards.
maintenance::SessionMetrics session_metrics_from(const diagnostics::VitalsReading& reading, std::string captured_at);

// One sample now (processor use over the sampler's window). Blocking; does
// not fail.
maintenance::SessionMetrics capture_session_metrics();

}  // namespace velk::care
