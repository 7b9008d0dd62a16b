/*
 * Runs each collection through `run_blocking` and moves its record out. An empty result is
 * replaced by the matching `failed_` record, so the caller gets a complete record either way.
 */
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

}  // namespace velk::commands
