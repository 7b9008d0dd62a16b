/*
 * Carries the preservation commands from the page to the assurance code. The gate and its override
 * run directly, while the file run, discovery and estimate go through run_blocking, with their
 * input moved into the task. Those three can fail in two places, in the task itself or in the work
 * it did, and the task is checked first.
 */
#include "commands/device_assurance/preservation_commands.h"

#include <memory>
#include <utility>

#include "dispatch/app_handle.h"
#include "dispatch/runtime.h"

namespace velk::commands::device_assurance {

assurance::CaseReply device_assurance_apply_preservation_gate(
    dispatch::Arg<"request", assurance::ApplyPreservationGateRequest> request) {
  return assurance::respond_case_result(assurance::apply_preservation_gate(*request));
}

assurance::CaseReply device_assurance_record_preservation_override(
    dispatch::Arg<"request", assurance::PreservationOverrideRequest> request) {
  return assurance::respond_case_result(assurance::record_preservation_override(*request));
}

assurance::CaseReply device_assurance_file_preserve_run(dispatch::App app,
                                                        dispatch::Arg<"request", assurance::FilePreserveRunRequest> request) {
  // The sink holds its own shared pointer, so the handle stays alive for as long as a copy of the
  // sink does.
  std::shared_ptr<dispatch::AppHandle> handle = app.handle;
  // The result of emit is dropped on purpose: a progress event that cannot be delivered must not
  // end the run.
  assurance::PreserveProgressSink progress = [handle](std::string_view event, std::string_view payload) {
    (void)handle->emit(event, payload);
  };
  auto done = dispatch::run_blocking(
      [r = std::move(*request), progress] { return assurance::run_file_preservation(r, progress); });
  // The prefix marks a failure of the worker task, as opposed to an error that the run itself
  // reports.
  if (!done) return err("preservation worker failed: " + done.error());
  return assurance::respond_case_result(std::move(*done));
}

Result<assurance::FilePreserveDiscovery> device_assurance_file_preserve_discover(
    dispatch::Arg<"caseId", std::string> case_id, dispatch::Arg<"consent", bool> consent) {
  auto done = dispatch::run_blocking([id = std::move(*case_id), c = *consent] {
    return assurance::discover_preservation_folders(id, c);
  });
  // Here the task's error text is returned without a prefix.
  if (!done) return err(std::move(done).error());
  return std::move(*done);
}

Result<assurance::FilePreserveEstimate> device_assurance_file_preserve_estimate(
    dispatch::Arg<"request", assurance::FilePreserveEstimateRequest> request) {
  auto done = dispatch::run_blocking([r = std::move(*request)] { return assurance::estimate_preservation(r); });
  if (!done) return err(std::move(done).error());
  return std::move(*done);
}

void device_assurance_file_preserve_cancel() { assurance::request_preserve_cancel(); }

}  // namespace velk::commands::device_assurance
