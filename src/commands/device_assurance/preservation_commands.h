// The device-assurance commands around preservation: the gate and its
// override, the file preservation run, and discovery, estimate, cancel and
// the stored manifest.
#pragma once

#include <string>

#include "assurance/case_model/file_preservation_manifest.h"
#include "assurance/case_store/replies.h"
#include "assurance/preservation/discovery.h"
#include "assurance/preservation/file_preservation_run.h"
#include "assurance/preservation/gate.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands::device_assurance {

// The gate and its override each take a single "request" object and answer with the case reply.
assurance::CaseReply device_assurance_apply_preservation_gate(
    dispatch::Arg<"request", assurance::ApplyPreservationGateRequest> request);
assurance::CaseReply device_assurance_record_preservation_override(
    dispatch::Arg<"request", assurance::PreservationOverrideRequest> request);
// app is not one of the page's arguments; it gives the run a handle through which to emit progress
// events while it works.
assurance::CaseReply device_assurance_file_preserve_run(dispatch::App app,
                                                        dispatch::Arg<"request", assurance::FilePreserveRunRequest> request);
// consent has no default. A false value is not turned away by this command but passed on to the
// discovery code along with the case id.
Result<assurance::FilePreserveDiscovery> device_assurance_file_preserve_discover(
    dispatch::Arg<"caseId", std::string> case_id, dispatch::Arg<"consent", bool> consent);
Result<assurance::FilePreserveEstimate> device_assurance_file_preserve_estimate(
    dispatch::Arg<"request", assurance::FilePreserveEstimateRequest> request);
// Names no case and answers nothing, so the caller learns just that cancelling was requested, not
// that a run has stopped.
void device_assurance_file_preserve_cancel();

}  // namespace velk::commands::device_assurance
