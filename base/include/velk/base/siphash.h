// SipHash with a 128-bit key (Aumasson and Bernstein): C compression rounds
// per 8-byte block and D finalisation rounds, fed in pieces of any size.
// SipHash-1-3 is the fast variant; SipHash-2-4 is the one the paper
// recommends (and libsodium's short hash). A keyed hash for tables and
// grouping: with a key others know it resists no one making collisions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velk {

using SipKey = std::array<std::uint8_t, 16>;

template <int C, int D>
class SipHasher {
 public:
  constexpr explicit SipHasher(const SipKey& key = {}) {
    const std::uint64_t k0 = load_le(key.data(), 8);
    const std::uint64_t k1 = load_le(key.data() + 8, 8);
    v0_ = k0 ^ 0x736f6d6570736575ULL;
    v1_ = k1 ^ 0x646f72616e646f6dULL;
    v2_ = k0 ^ 0x6c7967656e657261ULL;
    v3_ = k1 ^ 0x7465646279746573ULL;
  }

  constexpr void update(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    total_ += bytes.size();
    if (pending_ > 0) {
      while (pending_ < 8 && i < bytes.size()) tail_[pending_++] = bytes[i++];
      if (pending_ < 8) return;
      compress(load_le(tail_.data(), 8));
      pending_ = 0;
    }
    for (; i + 8 <= bytes.size(); i += 8) compress(load_le(bytes.data() + i, 8));
    while (i < bytes.size()) tail_[pending_++] = bytes[i++];
  }
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  // The 64-bit result; the hasher is spent afterwards.
  constexpr std::uint64_t finish() {
    const std::uint64_t b = (static_cast<std::uint64_t>(total_ & 0xff) << 56) | load_le(tail_.data(), pending_);
    compress(b);
    v2_ ^= 0xff;
    for (int r = 0; r < D; ++r) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  static constexpr std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return out;
  }
  constexpr void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  constexpr void compress(std::uint64_t m) {
    v3_ ^= m;
    for (int r = 0; r < C; ++r) round();
    v0_ ^= m;
  }

  std::uint64_t v0_ = 0, v1_ = 0, v2_ = 0, v3_ = 0;
  std::array<std::uint8_t, 8> tail_{};
  std::size_t pending_ = 0;
  std::uint64_t total_ = 0;
};

using SipHash13 = SipHasher<1, 3>;
using SipHash24 = SipHasher<2, 4>;

constexpr std::uint64_t siphash13(const SipKey& key, std::span<const std::uint8_t> bytes) {
  SipHash13 h(key);
  h.update(bytes);
  return h.finish();
}
inline std::uint64_t siphash13(const SipKey& key, std::string_view bytes) {
  SipHash13 h(key);
  h.update(bytes);
  return h.finish();
}

}  // namespace velk
