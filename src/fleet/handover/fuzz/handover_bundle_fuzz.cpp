// The handover readers over any bytes: a bundle (object or array form), a
// side record and a ledger snapshot. What reads is written back canonically
// and sealed; a snapshot's compact form must read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fleet/handover/handover.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const handover::SealKey key = handover::default_seal_key();
  if (auto bundle = handover::read_handover_bundle(text)) {
    (void)handover::handover_seal(*bundle, key);
    (void)handover::handover_check(*bundle, key);
    const std::string pretty = handover::write_handover_bundle_pretty(*bundle);
    auto again = handover::read_handover_bundle(pretty);
    if (!again || !(*again == *bundle)) std::abort();
  }
  if (auto side = handover::read_imported_summary(text)) {
    (void)handover::write_imported_summary_pretty(*side);
  }
  if (auto snap = json::decode_text<value_ledger::ValueLedgerSnapshot>(text)) {
    const std::string compact = json::encode(*snap);
    auto back = json::decode_text<value_ledger::ValueLedgerSnapshot>(compact);
    if (!back || json::encode(*back) != compact) std::abort();
  }
  return 0;
}
