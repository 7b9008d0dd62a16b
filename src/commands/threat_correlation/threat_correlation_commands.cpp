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

namespace velk::commands {

void register_threat_correlation_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  t.sync("threat_correlate", Subsystem::Quarantine, &threat_correlation::threat_correlate);
  t.sync("threat_correlate_snapshot", Subsystem::Quarantine, &threat_correlation::threat_correlate_snapshot);
  t.sync("threat_score_correlation", Subsystem::Quarantine, &threat_correlation::threat_score_correlation);
  t.sync("threat_score_correlation_report", Subsystem::Quarantine,
         &threat_correlation::threat_score_correlation_report);
}

}  // namespace velk::commands
