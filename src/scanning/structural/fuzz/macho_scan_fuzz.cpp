// Fuzz entry: any bytes through the Mach-O / fat scanner.
#include <cstddef>
#include <cstdint>

#include "scanning/structural/macho_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velk::MachoScanResult r = velk::scan_macho(velk::bin::Bytes(data, size));
  if (const auto* t = std::get_if<velk::StructuralThreat>(&r)) {
    if (t->score < 0.85f) __builtin_trap();
  }
  return 0;
}
