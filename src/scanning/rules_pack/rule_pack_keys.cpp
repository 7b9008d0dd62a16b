// The release verification keys of rule packs. Their values come from the
// build settings VELK_RULE_PACK_PRIMARY_KEY and VELK_RULE_PACK_SECOND_KEY (64
// hexadecimal digits each, checked when the build is configured); an unset
// key is all zero, which verifies no signature.
#include "scanning/rules_pack/rule_pack_store.h"

#include "velk/base/hex.h"

#ifndef VELK_RULE_PACK_PRIMARY_KEY
#define VELK_RULE_PACK_PRIMARY_KEY "0000000000000000000000000000000000000000000000000000000000000000"
#endif
#ifndef VELK_RULE_PACK_SECOND_KEY
#define VELK_RULE_PACK_SECOND_KEY "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace velk {

namespace {

constexpr std::uint8_t nibble(char c) {
  const int v = velk::hex_digit_value(c);
  if (v < 0) throw "rule-pack key is not hexadecimal";  // a compile-time error in the constexpr use below
  return static_cast<std::uint8_t>(v);
}

template <std::size_t N>
constexpr rule_pack::PublicKey decode(const char (&hex)[N]) {
  static_assert(N == 65, "a rule-pack key is 64 hex digits");
  rule_pack::PublicKey k{};
  for (std::size_t i = 0; i < 32; ++i)
    k[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return k;
}

constexpr rule_pack::PublicKey kPrimary = decode(VELK_RULE_PACK_PRIMARY_KEY);
constexpr rule_pack::PublicKey kSecond = decode(VELK_RULE_PACK_SECOND_KEY);

}  // namespace

rule_pack::VerifyKeys rule_pack_keys() { return {kPrimary, kSecond}; }

}  // namespace velk
