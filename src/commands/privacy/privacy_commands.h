// The privacy commands of the pages: the review and the three actions that
// follow from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "posture/privacy/privacy_actions.h"
#include "posture/privacy/privacy_review.h"
#include "support/records/results.h"

namespace velk::commands::privacy {

// The review as one blocking task; a failed task gives the "Privacy scan
// failed." answer.
velk::privacy::PrivacyScanResult privacy_scan();

}  // namespace velk::commands::privacy

namespace velk::commands {
void register_privacy_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
