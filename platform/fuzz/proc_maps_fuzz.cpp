// Fuzz entry for the /proc/<pid>/maps reader: any text gives regions that are
// committed, never empty and never wrap past the end of the address space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "system_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const velk::platform::MemoryRegion& r : velk::platform::host::regions_from_maps(text)) {
    if (!r.committed || r.guard || r.size == 0 || r.base + r.size < r.base) std::abort();
  }
  return 0;
}
