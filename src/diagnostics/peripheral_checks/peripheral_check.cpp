/*
 * Builds an untested evidence row that owns copies of the caller's text.
 */
#include "diagnostics/peripheral_checks/peripheral_check.h"

#include <string>

namespace velk::diagnostics {

EvidenceRow new_evidence_row(std::string_view test_id, std::string_view label,
                                     std::optional<std::string_view> requires_permission) {
  EvidenceRow row;
  row.testId = std::string(test_id);
  row.label = std::string(label);
  row.result = CheckResult::NotTested;
  // Without a permission the field stays nullopt, which is kept distinct from an empty string.
  if (requires_permission) row.requiresPermission = std::string(*requires_permission);
  return row;
}

}  // namespace velk::diagnostics
