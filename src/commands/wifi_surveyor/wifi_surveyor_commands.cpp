/*
 * Runs the scan, the survey and a survey run through dispatch::join_blocking and turns a failed
 * join into a failure record. Survey and run pass the join error's description on; the scan's
 * record takes none.
 */
#include "commands/wifi_surveyor/wifi_surveyor_commands.h"

#include "dispatch/runtime.h"

namespace velk::commands {

namespace d = velk::diagnostics;

diagnostics::WifiScan network_wifi_scan() {
  auto done = dispatch::join_blocking([] { return d::wifi_scan_worker(); });
  if (!done) return d::wifi_scan_worker_failed();
  return std::move(*done);
}

diagnostics::WifiSurvey wifi_surveyor_survey() {
  auto done = dispatch::join_blocking([] { return d::wifi_survey_worker(); });
  if (!done) return d::wifi_survey_worker_failed(done.error().describe());
  return std::move(*done);
}

diagnostics::SurveyRunResult wifi_surveyor_run(dispatch::Arg<"kind", std::string> kind,
                                               dispatch::Arg<"destinationId", std::string> destinationId) {
  // The task owns copies of both texts, so it does not depend on the arguments' lifetime.
  auto done = dispatch::join_blocking(
      [k = std::string(*kind), id = std::string(*destinationId)]() mutable { return d::survey_run_worker(k, id); });
  if (!done) return d::survey_run_worker_failed(done.error().describe());
  return std::move(*done);
}

// The label is left unnamed because every label gets the same refusal.
Status wifi_surveyor_sample_walk(dispatch::Arg<"locationLabel", std::string>) {
  return err(std::string(d::kWalkSampleUnavailable));
}

}  // namespace velk::commands
