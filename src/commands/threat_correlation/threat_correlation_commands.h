// The correlation and scoring commands of the security-centre page.
#pragma once

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "quarantine/threat_correlation/correlate.h"

namespace velk::commands::threat_correlation {

using correlation::CorrelationInput;
using correlation::CorrelationReport;
using correlation::CorrelationResult;
using correlation::CorrelationScore;
using correlation::ScoredCorrelationReport;

// The signals the page gathered, joined.
CorrelationReport threat_correlate(dispatch::Arg<"input", CorrelationInput> input);
// This machine's own signals, gathered and joined.
CorrelationReport threat_correlate_snapshot();
CorrelationScore threat_score_correlation(dispatch::Arg<"result", CorrelationResult> result);
ScoredCorrelationReport threat_score_correlation_report(dispatch::Arg<"report", CorrelationReport> report);

}  // namespace velk::commands::threat_correlation

namespace velk::commands {
void register_threat_correlation_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
