/*
 * Runs the metrics sample, the space lens and the visit on blocking tasks, and turns a task that
 * gives nothing into an answer of each command's own: an error, an empty report or a failure
 * result. The visit settles the purge consent before its task starts and hands over just the
 * verdict and an event sender. A refused purge does not stop the visit.
 */
#include "commands/field_care/field_care_commands.h"

#include <memory>
#include <optional>
#include <utility>

#include "care/session_capture/session_capture.h"
#include "dispatch/app_handle.h"
#include "dispatch/runtime.h"
#include "support/clock.h"
#include "velk/removal/confirm.h"

namespace velk::commands {

Result<maintenance::SessionMetrics> session_metrics_snapshot() {
  auto done = dispatch::run_blocking([] {
    maintenance::SessionMetrics sample = care::capture_session_metrics();
    // Updates the sample in place, so it has to follow the capture.
    maintenance::refresh_process_count(sample);
    return sample;
  });
  if (!done) return err("Session metrics worker failed: " + done.error());
  return std::move(*done);
}

maintenance::SpaceLensReport space_lens_scan() {
  auto done = dispatch::run_blocking([] { return maintenance::space_lens_capped(); });
  if (!done) return maintenance::SpaceLensReport{{}, "Zurar Arod worker failed.", now_rfc3339_exact()};
  return std::move(*done);
}

maintenance::FieldCareResult field_care_run(dispatch::Arg<"purgeCaches", bool> purge_caches,
                                            dispatch::OptArg<"consent", bool> consent,
                                            dispatch::OptArg<"confirmationToken", std::string> confirmation_token,
                                            dispatch::App app) {
  bool purge_allowed = false;
  std::optional<std::string> refusal;
  if (*purge_caches) {
    // Consent that was not sent counts as false. The gate is asked just when a purge is wanted, so
    // a token sent without one is not presented to it.
    auto gate = removal::require_permanent_delete_consent("field-care-purge", consent.value.value_or(false),
                                                          confirmation_token.value);
    if (gate) {
      purge_allowed = true;
    } else {
      refusal = gate.error();
    }
  }
  std::shared_ptr<dispatch::AppHandle> handle = app.handle;
  // The lambda holds its own shared pointer, which keeps the handle alive as long as a copy of the
  // sender exists.
  maintenance::FieldCareEmit emit = [handle](std::string_view event, std::string_view payload) {
    return handle->emit(event, payload);
  };
  auto done = dispatch::run_blocking([emit, purge_allowed] { return maintenance::field_care_session(emit, purge_allowed); });
  maintenance::FieldCareResult result;
  if (done) {
    result = std::move(*done);
  } else {
    // The failed task left no metrics, so a new sample is taken here for the failure result.
    maintenance::SessionMetrics sample = care::capture_session_metrics();
    maintenance::refresh_process_count(sample);
    result = maintenance::field_care_failure_result(done.error(), std::move(sample));
  }
  // Applies to a finished and a failed visit alike.
  if (refusal) result.summary = "Temporary files were not cleared (" + *refusal + "). " + result.summary;
  return result;
}

}  // namespace velk::commands
