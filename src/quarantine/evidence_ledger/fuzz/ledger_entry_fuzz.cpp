// Fuzz entry for the evidence-ledger line decoder and the correlation
// argument reader: any bytes either decode or give an error text, and every
// accepted entry or argument must be written and read back unchanged (an
// entry also to the very same line).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarantine/evidence_ledger/evidence_ledger_entry.h"
#include "quarantine/threat_correlation/correlation_records.h"
#include "quarantine/threat_correlation/correlation_score.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto entry = velk::evidence::decode_evidence_ledger_entry(input);
  if (entry.ok()) {
    const std::string line = velk::evidence::encode_evidence_ledger_entry(*entry);
    auto again = velk::evidence::decode_evidence_ledger_entry(line);
    if (!again.ok() || !(*again == *entry)) std::abort();
    if (velk::evidence::encode_evidence_ledger_entry(*again) != line) std::abort();
  } else if (entry.error().empty()) {
    std::abort();
  }

  auto value = velk::json::parse(input);
  if (!value.ok()) return 0;
  auto in = velk::correlation::read_correlation_input(*value);
  if (in.ok()) {
    auto back = velk::json::parse(velk::json::encode(*in));
    if (!back.ok()) std::abort();
    auto again = velk::correlation::read_correlation_input(*back);
    if (!again.ok() || !(*again == *in)) std::abort();
  } else if (in.error().empty()) {
    std::abort();
  }
  // A result read from the same bytes is scored without failing, and its score
  // stays within 0..100.
  auto result = velk::correlation::read_correlation_result(*value);
  if (result.ok()) {
    const auto score = velk::correlation::correlation_channel_report(*result);
    if (score.score && *score.score > 100) std::abort();
    if (score.usedWeight > score.maxWeight) std::abort();
  }
  return 0;
}
