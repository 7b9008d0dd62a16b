// The peripheral verifier's commands: the checklist, recording one result,
// and the report with the inventory statement.
#pragma once

#include <string>
#include <vector>

#include "assurance/peripherals/peripheral_verifier.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands::peripheral_verifier {

std::vector<assurance::EvidenceRow> peripheral_verifier_catalogue();
Result<assurance::EvidenceRow> peripheral_verifier_set_result(dispatch::Arg<"testId", std::string> test_id,
                                                              dispatch::Arg<"result", std::string> result,
                                                              dispatch::Arg<"note", std::string> note);
assurance::PeripheralVerifierReport peripheral_verifier_report();

}  // namespace velk::commands::peripheral_verifier

namespace velk::commands {
void register_peripheral_verifier_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
