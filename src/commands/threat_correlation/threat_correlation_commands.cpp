/*
 * Answers the snapshot command with the report of correlation_snapshot, taking no arguments and
 * adding no handling.
 */
#include "commands/threat_correlation/threat_correlation_commands.h"

#include "quarantine/threat_correlation/signals.h"

namespace velk::commands::threat_correlation {

CorrelationReport threat_correlate_snapshot() { return correlation::correlation_snapshot(); }

}  // namespace velk::commands::threat_correlation
