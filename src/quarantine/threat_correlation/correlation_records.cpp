/*
 * Turns parsed JSON into correlation records and signal lists back into JSON; the header's
 * RecordShape and EnumWords tables decide which keys and words pass.
 */
#include "quarantine/threat_correlation/correlation_records.h"

namespace velk::correlation {

velk::Result<CorrelationInput> read_correlation_input(const json::Value& v) {
  return json::decode<CorrelationInput>(v);
}

velk::Result<CorrelationResult> read_correlation_result(const json::Value& v) {
  return json::decode<CorrelationResult>(v);
}

std::string write_contributing_signals(const std::vector<ContributingSignal>& signals) {
  return json::encode(signals);
}

}  // namespace velk::correlation
