// What the privacy review leads to: opening Settings → Privacy & security,
// moving browser footprints into a quarantine set that can be restored, and
// setting the diagnostic-data policy level behind the registry write guard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/records/results.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::privacy {

extern const std::string_view kTelemetryWriteScript;  // takes $Level

// explorer.exe ms-settings:privacy (15 s); exit codes 0 and 1 count as opened.
ActionResult privacy_open_settings();
// The paths moved into one new quarantine set, module "privacy".
ReclaimResult privacy_reclaim(const std::vector<std::string>& paths);
// AllowTelemetry under the DataCollection policy key set to `level` (0 to 3)
// and read back.
ActionResult privacy_set_telemetry(std::uint32_t level);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable privacy_action_scripts();

}  // namespace velk::privacy
