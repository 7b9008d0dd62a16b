#include "commands/declutter/declutter_commands.h"

#include <utility>

#include "dispatch/runtime.h"
#include "quarantine/sets/sets.h"

namespace velk::commands::declutter {

care::DeclutterReport declutter_scan(dispatch::Arg<"root", std::string> root) {
  auto done = dispatch::run_blocking([text = *root] { return care::declutter_worker(text); });
  if (!done) return care::declutter_failure_report();
  return std::move(*done);
}

ReclaimResult declutter_reclaim(dispatch::Arg<"paths", std::vector<std::string>> paths) {
  return quarantine::quarantine_batch_move(*paths, "declutter", "File & Clutter reclaim");
}

}  // namespace velk::commands::declutter

namespace velk::commands {

void register_declutter_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  t.async("declutter_scan", Subsystem::SystemCare, &declutter::declutter_scan);
  t.sync("declutter_reclaim", Subsystem::SystemCare, &declutter::declutter_reclaim);
}

}  // namespace velk::commands
