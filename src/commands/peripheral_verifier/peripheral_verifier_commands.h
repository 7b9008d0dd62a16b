// The peripheral verifier's commands: the checklist, recording one result,
// and the report with the inventory statement.
#pragma once

#include <string>
#include <vector>

#include "assurance/peripherals/peripheral_verifier.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands::peripheral_verifier {

}  // namespace velk::commands::peripheral_verifier

namespace velk::commands {
void register_peripheral_verifier_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
