// The diagnostics tools' service to the peripheral verifier: a fresh, not yet
// tested row of its checklist.
#pragma once

#include <optional>
#include <string_view>

#include "diagnostics/peripheral_checks/evidence_row.h"

namespace velk::diagnostics {

// A row with the test's id and label, the permission the page needs (or
// none), result notTested and an empty note and time.
EvidenceRow new_evidence_row(std::string_view test_id, std::string_view label,
                                     std::optional<std::string_view> requires_permission);

}  // namespace velk::diagnostics
