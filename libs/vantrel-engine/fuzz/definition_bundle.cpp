// Fuzz entry: the bundle reader; an accepted bundle's rule digest is
// computed too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vantrel/engine/definition_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::engine;
  auto b = parse_definition_bundle(std::string_view(reinterpret_cast<const char*>(data), size));
  if (b.ok()) {
    if (b->rules.size() > kMaxDefinitionRules) std::abort();
    (void)rules_sha256(b->rules);
  }
  return 0;
}
