// Fuzz entry: the canonical manifest reader; whatever it accepts must be
// written back to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vantrel/engine/definition_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::engine;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = parse_definition_manifest(bytes);
  if (m.ok() && write_definition_manifest(*m) != bytes) std::abort();
  return 0;
}
