// The configuration-profile command: Group Policy, the registry policy hives
// and the join state, as one blocking task.
#include <utility>
#include <vector>

#include "commands/security/security_commands.h"
#include "dispatch/runtime.h"
#include "posture/config_profiles/config_profiles.h"

namespace velk::commands::security {
Result<std::vector<posture::ConfigProfile>> security_config_profiles() {
  auto done = dispatch::run_blocking([] { return posture::config_profiles_windows(); });
  if (!done) return err("Config profiles worker failed: " + done.error());
  return std::move(*done);
}

}  // namespace velk::commands::security
