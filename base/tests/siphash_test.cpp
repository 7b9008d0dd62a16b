#include "velk/base/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velk {
namespace {

// The key 00 01 .. 0f and messages 00 01 .. (n-1), as in the reference
// implementation's test vectors.
SipKey reference_key() {
  SipKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

template <class H>
std::uint64_t one_shot(const SipKey& key, const std::vector<std::uint8_t>& bytes) {
  H h(key);
  h.update(bytes);
  return h.finish();
}

// The paper's SipHash-2-4 vectors (and the reference vectors.h): they check
// the round function and the finalisation that 1-3 shares.
TEST(SipHash, TwoFourMatchesThePaperVectors) {
  EXPECT_EQ(one_shot<SipHash24>(reference_key(), counting(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(one_shot<SipHash24>(reference_key(), counting(1)), 0x74f839c593dc67fdULL);
  EXPECT_EQ(one_shot<SipHash24>(reference_key(), counting(15)), 0xa129ca6149be45e5ULL);
}

// SipHash-1-3 values computed from the algorithm's description with a
// separate 30-line Python implementation (which reproduces the 2-4 vectors
// above); the length-0 value also opens Rust's published SipHasher13 vectors.
TEST(SipHash, OneThreeMatchesIndependentValues) {
  struct Case {
    std::size_t length;
    std::uint64_t expected;
  };
  for (const Case c : {Case{0, 0xabac0158050fc4dcULL}, Case{1, 0xc9f49bf37d57ca93ULL},
                       Case{7, 0xd3927d989bb11140ULL}, Case{8, 0x369095118d299a8eULL},
                       Case{9, 0x25a48eb36c063de4ULL}, Case{15, 0xd320d86d2a519956ULL},
                       Case{16, 0xcc4fdd1a7d908b66ULL}, Case{63, 0x9d199062b7bbb3a8ULL}}) {
    EXPECT_EQ(siphash13(reference_key(), counting(c.length)), c.expected) << "length " << c.length;
  }
  EXPECT_EQ(siphash13(SipKey{}, counting(0)), 0xd1fba762150c532cULL);
  EXPECT_EQ(siphash13(SipKey{}, counting(8)), 0xead411e67ebe2eeaULL);
}

TEST(SipHash, PiecesOfAnySizeGiveTheOneShotValue) {
  const std::vector<std::uint8_t> bytes = counting(63);
  const std::uint64_t whole = siphash13(reference_key(), bytes);
  for (std::size_t piece : {1u, 3u, 7u, 8u, 9u, 20u}) {
    SipHash13 h(reference_key());
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
      h.update(std::span(bytes).subspan(i, std::min(piece, bytes.size() - i)));
    }
    EXPECT_EQ(h.finish(), whole) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace velk
