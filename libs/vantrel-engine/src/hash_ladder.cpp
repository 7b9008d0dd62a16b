/*
 * Keeps a set of digests in two layers, a Bloom filter and an exact hash set, each behind its own
 * reader-writer lock. Insertion sets the filter bits first and then adds the digest to the set. A
 * lookup stops at the first clear filter bit and otherwise asks the exact set, so a false positive
 * in the filter never becomes a verdict.
 */
#include "vantrel/engine/hash_ladder.h"

#include <cstring>
#include <mutex>

#include "velk/base/hex.h"

namespace velk::engine {

std::uint64_t bloom_bit_index(const Digest32& d, unsigned i) {
  std::uint64_t w = 0;
  // Offsets run from 0 to 24 in steps of 4, so the 8-byte read ends at byte 31 at most; probe 9,
  // for example, starts at byte 8.
  const std::size_t off = 4 * (i % 7);
  for (std::size_t k = 0; k < 8; ++k) w |= static_cast<std::uint64_t>(d[off + k]) << (8 * k);
  const std::uint64_t h = ((static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL) ^ w) * 0xBF58476D1CE4E5B9ULL;
  return h % kBloomBits;
}

std::size_t HashLadder::KeyedHash::operator()(const Digest32& d) const {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, d.data(), 8);
  std::memcpy(&b, d.data() + 8, 8);
  std::uint64_t x = (a ^ key) + (b ^ (key >> 17 | key << 47));
  x ^= x >> 31;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 29;
  return static_cast<std::size_t>(x);
}

namespace {
std::uint64_t process_hash_key() {
  // Drawn once per process and shared by every ladder; the constant stays in use when random bytes
  // cannot be had.
  static const std::uint64_t key = [] {
    std::array<std::uint8_t, 8> b{};
    std::uint64_t k = 0x243F6A8885A308D3ULL;
    if (random_bytes(b).ok()) std::memcpy(&k, b.data(), 8);
    return k;
  }();
  return key;
}
}  // namespace

HashLadder::HashLadder() : bloom_(kBloomWords, 0), exact_(16, KeyedHash{process_hash_key()}) {}

void HashLadder::insert(const Digest32& d) {
  {
    std::unique_lock lk(bloom_lock_);
    for (unsigned i = 0; i < kBloomProbes; ++i) {
      const std::uint64_t p = bloom_bit_index(d, i);
      bloom_[p / 64] |= std::uint64_t{1} << (p % 64);
    }
  }
  std::unique_lock lk(exact_lock_);
  exact_.insert(d);
}

bool HashLadder::bloom_bit(std::uint64_t p) const {
  std::shared_lock lk(bloom_lock_);
  return ((bloom_[(p % kBloomBits) / 64] >> (p % 64)) & 1) != 0;
}

std::optional<ScanOutcome> HashLadder::check(const Digest32& d) const {
  {
    std::shared_lock lk(bloom_lock_);
    for (unsigned i = 0; i < kBloomProbes; ++i) {
      const std::uint64_t p = bloom_bit_index(d, i);
      if (((bloom_[p / 64] >> (p % 64)) & 1) == 0) return std::nullopt;
    }
  }
  {
    std::shared_lock lk(exact_lock_);
    if (!exact_.contains(d)) return std::nullopt;
  }
  return ScanOutcome(ScanPrevention{"KnownMaliciousHash", {"sha256:" + velk::to_hex(d)}, 1.0f});
}

std::uint64_t HashLadder::known_bad_count() const {
  std::shared_lock lk(exact_lock_);
  return exact_.size();
}

}  // namespace velk::engine
