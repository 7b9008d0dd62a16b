/*
 * Runs the declutter scan as a blocking task, with a fixed report if it fails, and moves picked
 * paths into a quarantine set.
 */
#include "commands/declutter/declutter_commands.h"

#include <utility>

#include "dispatch/runtime.h"
#include "quarantine/sets/sets.h"

namespace velk::commands::declutter {

care::DeclutterReport declutter_scan(dispatch::Arg<"root", std::string> root) {
  // The closure holds its own copy of the root text.
  auto done = dispatch::run_blocking([text = *root] { return care::declutter_worker(text); });
  if (!done) return care::declutter_failure_report();
  return std::move(*done);
}

ReclaimResult declutter_reclaim(dispatch::Arg<"paths", std::vector<std::string>> paths) {
  return quarantine::quarantine_batch_move(*paths, "declutter", "File & Clutter reclaim");
}

}  // namespace velk::commands::declutter
