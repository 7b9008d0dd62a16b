/*
 * Runs each reading through dispatch::run_blocking and turns the outcome into a plain record, so
 * callers get a record even when the task gives nothing. The functions share no state and may be
 * called in any order.
 */
#include "commands/vitals/vitals_commands.h"

#include "dispatch/runtime.h"

namespace velk::commands {

diagnostics::VitalsReading vitals_read() {
  auto done = dispatch::run_blocking([] { return diagnostics::sample_vitals(); });
  // The one command without a failure record of its own: it answers a default-built reading
  // instead.
  if (!done) return diagnostics::VitalsReading{};
  return std::move(*done);
}

diagnostics::ComputerIdentity machine_identity() {
  auto done = dispatch::run_blocking([] { return diagnostics::read_computer_identity(); });
  if (!done) return diagnostics::identity_worker_failed();
  return std::move(*done);
}

diagnostics::ThermalReading thermal_read() {
  auto done = dispatch::run_blocking([] { return diagnostics::thermal_worker(); });
  if (!done) return diagnostics::thermal_worker_failed();
  return std::move(*done);
}

diagnostics::NetworkStatus network_status() {
  auto done = dispatch::run_blocking([] { return diagnostics::network_worker(); });
  if (!done) return diagnostics::network_worker_failed();
  return std::move(*done);
}

diagnostics::BatteryReport battery_report() {
  auto done = dispatch::run_blocking([] { return diagnostics::battery_worker(); });
  if (!done) return diagnostics::battery_worker_failed();
  return std::move(*done);
}

}  // namespace velk::commands
