/*
 * Answers two commands through the criteria code: the checklist receives the build's definition
 * base, and the full scan receives a runner that carries its work out as a blocking task.
 */
#include "commands/av_criteria/av_criteria_commands.h"

#include <utility>

#include "dispatch/runtime.h"

#ifndef VELK_DEFINITION_DEFAULT_BASE
#error "VELK_DEFINITION_DEFAULT_BASE comes from the build settings"
#endif

namespace velk::commands::av_criteria {

CapabilityChecklist av_criteria_status() { return velk::av_criteria::capability_checklist(VELK_DEFINITION_DEFAULT_BASE); }

Result<FullScanAnswer> av_full_scan() {
  return velk::av_criteria::full_scan([](std::function<FullScanReport()> work) -> Result<FullScanReport> {
    return dispatch::run_blocking(std::move(work));
  });
}

}  // namespace velk::commands::av_criteria
