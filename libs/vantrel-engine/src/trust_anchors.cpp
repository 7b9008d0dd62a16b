// The release trust anchors for signed definitions. Their values come from
// the build settings VELK_DEFINITION_PRIMARY_ANCHOR and
// VELK_DEFINITION_BACKUP_ANCHOR (64 hex characters each); an unset anchor is
// all zero and verifies nothing.
#include "vantrel/engine/definition_acceptance.h"

#include "velk/base/hex.h"

#ifndef VELK_DEFINITION_PRIMARY_ANCHOR
#define VELK_DEFINITION_PRIMARY_ANCHOR "0000000000000000000000000000000000000000000000000000000000000000"
#endif
#ifndef VELK_DEFINITION_BACKUP_ANCHOR
#define VELK_DEFINITION_BACKUP_ANCHOR "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace velk::engine {

namespace {

constexpr std::uint8_t nibble(char c) {
  const int v = velk::hex_digit_value(c);
  if (v < 0) throw "trust anchor is not hexadecimal";  // a compile-time error in the constexpr use below
  return static_cast<std::uint8_t>(v);
}

template <std::size_t N>
constexpr Ed25519Key decode(const char (&hex)[N]) {
  static_assert(N == 65, "a trust anchor is 64 hex characters");
  Ed25519Key k{};
  for (std::size_t i = 0; i < 32; ++i)
    k[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return k;
}

constexpr Ed25519Key kPrimary = decode(VELK_DEFINITION_PRIMARY_ANCHOR);
constexpr Ed25519Key kBackup = decode(VELK_DEFINITION_BACKUP_ANCHOR);

}  // namespace

TrustAnchors definition_trust_anchors() { return {kPrimary, kBackup}; }

}  // namespace velk::engine
