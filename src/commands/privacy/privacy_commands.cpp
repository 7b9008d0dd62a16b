/*
 * Returns the privacy review run through run_blocking, replacing an empty outcome with the
 * failed-scan answer before anything is dereferenced.
 */
#include "commands/privacy/privacy_commands.h"

#include <utility>

#include "dispatch/runtime.h"

namespace velk::commands::privacy {

velk::privacy::PrivacyScanResult privacy_scan() {
  auto done = dispatch::run_blocking([] { return velk::privacy::privacy_review_windows(); });
  if (!done) return velk::privacy::privacy_scan_failed();
  return std::move(*done);
}

}  // namespace velk::commands::privacy
