// The security centre page's commands: Defender and antivirus status, the
// macOS checks, system extensions and listening ports. Each runs its work as
// one blocking task and answers a fixed fallback when the task fails.
#include <string>
#include <utility>
#include <vector>

#include "commands/security/security_commands.h"
#include "dispatch/runtime.h"
#include "posture/security_centre/security_centre.h"

namespace velk::commands::security {
posture::SecurityCentreWindowsStatus security_centre_windows_status() {
  auto done = dispatch::run_blocking([] { return posture::security_centre_windows_status_worker(); });
  if (!done) return posture::security_centre_windows_fallback();
  return std::move(*done);
}

posture::SecurityCentreMacStatus security_centre_macos_status() {
  auto done = dispatch::run_blocking([] { return posture::macos_security_centre_not_applicable(); });
  if (!done) return posture::macos_security_centre_fallback();
  return std::move(*done);
}

std::vector<posture::SystemExtensionItem> security_system_extensions() {
  auto done = dispatch::run_blocking([] { return posture::system_extensions_windows(); });
  if (!done) return {};
  return std::move(*done);
}

std::vector<std::string> security_listening_ports() {
  auto done = dispatch::run_blocking([] { return posture::listening_ports_windows(); });
  if (!done) return {};
  return std::move(*done);
}

}  // namespace velk::commands::security
