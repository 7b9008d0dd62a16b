// The peripheral overview of the hardware-tester page.
#pragma once

#include "assurance/peripherals/peripheral_overview.h"
#include "dispatch/command_table.h"

namespace velk::commands::peripheral {

}  // namespace velk::commands::peripheral

namespace velk::commands {
void register_peripheral_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
