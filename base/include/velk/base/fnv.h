// The 64-bit FNV-1a hash: offset basis 0xcbf29ce484222325, prime
// 0x100000001b3, one byte at a time (exclusive-or the byte, then multiply).
// A name-and-bucket hash only: it is not a digest and resists no attacker.
#pragma once

#include <cstdint>
#include <string_view>

namespace velk {

inline constexpr std::uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv1a64Prime = 0x100000001b3ULL;

// Continues a hash over more bytes: fnv1a64(a + b) == fnv1a64_update(fnv1a64(a), b).
constexpr std::uint64_t fnv1a64_update(std::uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= kFnv1a64Prime;
  }
  return hash;
}

constexpr std::uint64_t fnv1a64(std::string_view bytes) { return fnv1a64_update(kFnv1a64OffsetBasis, bytes); }

}  // namespace velk
