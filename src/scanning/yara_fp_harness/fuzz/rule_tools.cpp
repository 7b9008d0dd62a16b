// Fuzz entry: the two readers of outside bytes in the rule tools, the
// clean-corpus manifest of velk-fp-harness and the seal-key file of
// velk-rulepack (PEM, raw or hexadecimal), over the same input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scanning/rules_pack/rule_pack_builder.h"
#include "scanning/yara_fp_harness/fp_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = velk::fp_harness::parse_manifest(text);
  if (manifest.ok()) {
    // A manifest that reads has every positive's rules as texts.
    for (const auto& p : manifest.value().positives) (void)p.expect_rules.size();
  } else if (!manifest.error().starts_with("manifest json: ")) {
    __builtin_trap();
  }
  auto key = velk::rule_pack::parse_seal_key(text);
  // Exactly 32 bytes that do not begin like PEM are always a raw key.
  if (size == 32 && !text.starts_with("-----BEGIN") && !key.ok()) __builtin_trap();
  return 0;
}
