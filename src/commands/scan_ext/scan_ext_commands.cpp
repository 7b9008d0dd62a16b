/*
 * Answers the settings read with whatever scan_ext_settings_load returns.
 */
#include "commands/scan_ext/scan_ext_commands.h"

#include <utility>

namespace velk::commands::scan_ext {

ScanExtSettings scan_ext_settings_read() { return scan_ext_settings_load(); }

}  // namespace velk::commands::scan_ext
