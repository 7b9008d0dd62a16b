/*
 * Runs the Windows posture checks as one blocking task and answers a worker-failure report when
 * that task fails.
 */
#include <utility>

#include "commands/security/security_commands.h"
#include "dispatch/runtime.h"

namespace velk::commands::security {

posture::PostureReport security_posture() {
  auto done = dispatch::run_blocking([] { return posture::security_posture_windows(); });
  if (!done) return posture::posture_worker_failure_report();
  return std::move(*done);
}

}  // namespace velk::commands::security
