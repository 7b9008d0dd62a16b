// The AV-criteria commands of the pages: the capability checklist and the
// auto-respond decision over a list of detected paths.
#pragma once

#include <string>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "scanning/av_criteria/criteria.h"
#include "scanning/av_criteria/full_scan.h"
#include "velk/base/result.h"

namespace velk::commands::av_criteria {

using velk::av_criteria::CapabilityChecklist;
using velk::av_criteria::FullScanAnswer;

CapabilityChecklist av_criteria_status();
// The full scan of the drive roots as one blocking task.
Result<FullScanAnswer> av_full_scan();

}  // namespace velk::commands::av_criteria

namespace velk::commands {
void register_av_criteria_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
