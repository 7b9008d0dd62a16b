// Fuzz entry for the fileless script audit and the lenient base64 decoder:
// any bytes (up to 300 KiB) give a clean or a detected verdict, and a
// decoded result is never empty and never longer than the input allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "protection/realtime/script_stream/script_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 300 * 1024) return 0;
  static const velk::engine::TellStore rules;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto decoded = velk::realtime::decode_base64_lenient(bytes)) {
    if (decoded->empty() || decoded->size() > size * 3 / 4 + 1) std::abort();
  }
  const velk::ScanOutcome verdict = velk::realtime::fileless_audit(rules, bytes);
  if (const auto* p = std::get_if<velk::ScanPrevention>(&verdict)) {
    if (p->reason != "FilelessPatternDetected" || p->rules.empty()) std::abort();
  } else if (!std::holds_alternative<velk::ScanClean>(verdict)) {
    std::abort();
  }
  return 0;
}
