#include "commands/diagnostics/diagnostics_commands.h"

#include "dispatch/runtime.h"

namespace velk::commands {

diagnostics::InventoryReport diagnostics_inventory() {
  auto done = dispatch::run_blocking([] { return diagnostics::collect_inventory(); });
  return done ? std::move(*done) : diagnostics::failed_inventory();
}

diagnostics::CrashSummary diagnostics_crash_summary() {
  auto done = dispatch::run_blocking([] { return diagnostics::app_crash_events(); });
  return done ? std::move(*done) : diagnostics::failed_crash_summary();
}

void register_diagnostics_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  t.async("diagnostics_inventory", Subsystem::Diagnostics, &diagnostics_inventory);
  t.async("diagnostics_crash_summary", Subsystem::Diagnostics, &diagnostics_crash_summary);
}

}  // namespace velk::commands
