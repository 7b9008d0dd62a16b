// Fuzz entry: any bytes through the structural dispatch after a clean verdict.
#include <cstddef>
#include <cstdint>

#include "scanning/structural/dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velk::ScanOutcome o = velk::refine_with_structural_scan(velk::ScanClean{}, velk::bin::Bytes(data, size));
  if (const auto* p = std::get_if<velk::ScanPrevention>(&o)) {
    if (p->score < 0.85f || p->score > 1.0f) __builtin_trap();
  }
  return 0;
}
