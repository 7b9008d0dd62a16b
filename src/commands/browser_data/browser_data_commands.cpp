#include "commands/browser_data/browser_data_commands.h"

namespace velk::commands {

care::BrowserDataScan browser_data_scan() { return care::browser_data_scan_task(); }

care::BrowserPurgeResult browser_data_purge(dispatch::Arg<"request", care::PurgeRequest> request) {
  return care::browser_data_purge_task(*request);
}

void register_browser_data_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  t.async("browser_data_scan", Subsystem::SystemCare, &browser_data_scan);
  t.async("browser_data_purge", Subsystem::SystemCare, &browser_data_purge);
}

}  // namespace velk::commands
