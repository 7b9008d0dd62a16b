// The correlation and scoring commands of the security-centre page.
#pragma once

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "quarantine/threat_correlation/correlate.h"
#include "quarantine/threat_correlation/signals.h"

namespace velk::commands::threat_correlation {

using correlation::CorrelationInput;
using correlation::CorrelationReport;
using correlation::CorrelationResult;
using correlation::CorrelationScore;
using correlation::ScoredCorrelationReport;

}  // namespace velk::commands::threat_correlation

namespace velk::commands {
void register_threat_correlation_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
