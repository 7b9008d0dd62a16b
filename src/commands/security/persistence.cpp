/*
 * Runs the persistence audit and the startup-application list through one shared helper, which
 * does the work as a blocking task. When the task fails, the helper answers a list with one
 * sentinel row, so a failure differs from an empty inventory.
 */
#include "commands/security/persistence.h"

#include <string>
#include <utility>

#include "dispatch/runtime.h"

namespace velk::commands::security {

namespace {

template <class Work>
std::vector<posture::PersistenceItem> inventory_task(Work work) {
  auto done = dispatch::run_blocking(std::move(work));
  if (!done) return {posture::persistence_sentinel_item(std::string(posture::kWorkerFailedReason))};
  return std::move(*done);
}

}  // namespace

std::vector<posture::PersistenceItem> security_persistence_audit() {
  return inventory_task([] { return posture::persistence_audit_windows(); });
}

std::vector<posture::PersistenceItem> security_startup_applications() {
  return inventory_task([] { return posture::startup_applications_windows(); });
}

}  // namespace velk::commands::security
