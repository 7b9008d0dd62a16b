// Fuzz entry: any bytes through the ELF scanner.
#include <cstddef>
#include <cstdint>

#include "scanning/structural/elf_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velk::ElfScanResult r = velk::scan_elf(velk::bin::Bytes(data, size));
  if (const auto* t = std::get_if<velk::StructuralThreat>(&r)) {
    if (t->score < 0.85f) __builtin_trap();
  }
  return 0;
}
