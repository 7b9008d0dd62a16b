/*
 * Forwards the two browser-data commands to the care tasks; the purge unwraps its decoded request
 * first.
 */
#include "commands/browser_data/browser_data_commands.h"

namespace velk::commands {

care::BrowserDataScan browser_data_scan() { return care::browser_data_scan_task(); }

care::BrowserPurgeResult browser_data_purge(dispatch::Arg<"request", care::PurgeRequest> request) {
  return care::browser_data_purge_task(*request);
}

}  // namespace velk::commands
