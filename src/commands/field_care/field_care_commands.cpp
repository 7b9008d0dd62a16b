#include "commands/field_care/field_care_commands.h"

#include "care/session_capture/session_capture.h"
#include "dispatch/runtime.h"
#include "support/clock.h"

namespace velk::commands {

Result<maintenance::SessionMetrics> session_metrics_snapshot() {
  auto done = dispatch::run_blocking([] {
    maintenance::SessionMetrics sample = care::capture_session_metrics();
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

void register_field_care_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  t.async("session_metrics_snapshot", Subsystem::Maintenance, &session_metrics_snapshot);
  t.async("space_lens_scan", Subsystem::Maintenance, &space_lens_scan);
}

}  // namespace velk::commands
