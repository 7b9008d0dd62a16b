// The Vitals page's commands (subsystem 17): each runs its reading as one
// blocking task and answers a fixed record when that task gives nothing.
#pragma once

#include "diagnostics/vitals/vitals.h"
#include "dispatch/command_table.h"

namespace velk::commands {

diagnostics::VitalsReading vitals_read();
diagnostics::ComputerIdentity machine_identity();
diagnostics::ThermalReading thermal_read();
diagnostics::NetworkStatus network_status();
diagnostics::BatteryReport battery_report();

void register_vitals_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
