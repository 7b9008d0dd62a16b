// The Wi-Fi scan and the Wi-Fi surveyor's commands.
#pragma once

#include <string>
#include <vector>

#include "diagnostics/wifi/wifi.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "velk/base/result.h"

namespace velk::commands {

diagnostics::WifiScan network_wifi_scan();
diagnostics::WifiSurvey wifi_surveyor_survey();
diagnostics::SurveyRunResult wifi_surveyor_run(dispatch::Arg<"kind", std::string> kind,
                                               dispatch::Arg<"destinationId", std::string> destinationId);
// Fails with the unavailable text; nothing is stored.
Status wifi_surveyor_sample_walk(dispatch::Arg<"locationLabel", std::string> locationLabel);

void register_wifi_surveyor_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
