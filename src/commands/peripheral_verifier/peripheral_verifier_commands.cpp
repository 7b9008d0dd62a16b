/*
 * Passes the checklist, the recording of one result and the report on to the assurance layer.
 * Recording unwraps its three named arguments and hands them over unchanged, and a refusal travels
 * back in the returned Result.
 */
#include "commands/peripheral_verifier/peripheral_verifier_commands.h"

namespace velk::commands::peripheral_verifier {

std::vector<assurance::EvidenceRow> peripheral_verifier_catalogue() { return assurance::load_peripheral_checklist(); }

Result<assurance::EvidenceRow> peripheral_verifier_set_result(dispatch::Arg<"testId", std::string> test_id,
                                                              dispatch::Arg<"result", std::string> result,
                                                              dispatch::Arg<"note", std::string> note) {
  return assurance::set_peripheral_result(*test_id, *result, *note);
}

assurance::PeripheralVerifierReport peripheral_verifier_report() { return assurance::run_peripheral_verifier_report(); }

}  // namespace velk::commands::peripheral_verifier
