// The scan-extension settings commands of the pages.
#pragma once

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "scanning/scan_ext/settings_update/settings_update.h"
#include "velk/base/result.h"

namespace velk::commands::scan_ext {

ScanExtSettings scan_ext_settings_read();

}  // namespace velk::commands::scan_ext

namespace velk::commands {
void register_scan_ext_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
