#include "commands/threat_correlation/threat_correlation_commands.h"

#include "quarantine/threat_correlation/signals.h"

namespace velk::commands::threat_correlation {

CorrelationReport threat_correlate(dispatch::Arg<"input", CorrelationInput> input) {
  return correlation::correlate_signals(*input);
}

CorrelationReport threat_correlate_snapshot() { return correlation::correlation_snapshot(); }

CorrelationScore threat_score_correlation(dispatch::Arg<"result", CorrelationResult> result) {
  return correlation::correlation_channel_report(*result);
}

ScoredCorrelationReport threat_score_correlation_report(dispatch::Arg<"report", CorrelationReport> report) {
  return correlation::score_correlation_report(*report);
}

}  // namespace velk::commands::threat_correlation
