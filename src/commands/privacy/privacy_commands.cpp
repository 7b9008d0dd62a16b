#include "commands/privacy/privacy_commands.h"

#include <utility>

#include "dispatch/runtime.h"
#include "posture/privacy/privacy_actions.h"

namespace velk::commands::privacy {

velk::privacy::PrivacyScanResult privacy_scan() {
  auto done = dispatch::run_blocking([] { return velk::privacy::privacy_review_windows(); });
  if (!done) return velk::privacy::privacy_scan_failed();
  return std::move(*done);
}

ActionResult privacy_open_settings() { return velk::privacy::privacy_open_settings(); }

ReclaimResult privacy_reclaim(dispatch::Arg<"paths", std::vector<std::string>> paths) {
  return velk::privacy::privacy_reclaim(*paths);
}

ActionResult privacy_set_telemetry(dispatch::Arg<"level", std::uint32_t> level) {
  return velk::privacy::privacy_set_telemetry(*level);
}

}  // namespace velk::commands::privacy
