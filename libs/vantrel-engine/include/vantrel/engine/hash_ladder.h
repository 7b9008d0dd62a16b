// Known-bad digest ladder: a Bloom filter that rejects almost every clean
// digest after a few bit tests, and an exact set that confirms candidates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "vantrel/engine/records.h"

namespace velk::engine {

inline constexpr std::size_t kBloomWords = 16384;
inline constexpr std::uint64_t kBloomBits = 1048576;
inline constexpr unsigned kBloomProbes = 7;

// Probe position i (0..6) of a digest.
std::uint64_t bloom_bit_index(const Digest32& d, unsigned i);

class HashLadder {
 public:
  HashLadder();
  HashLadder(const HashLadder&) = delete;
  HashLadder& operator=(const HashLadder&) = delete;

  void insert(const Digest32& d);
  // Prevention "KnownMaliciousHash" when the digest is a known-bad one.
  std::optional<ScanOutcome> check(const Digest32& d) const;
  std::uint64_t known_bad_count() const;
  bool bloom_bit(std::uint64_t p) const;

 private:
  struct KeyedHash {
    std::uint64_t key = 0;
    std::size_t operator()(const Digest32& d) const;
  };

  mutable std::shared_mutex bloom_lock_;
  std::vector<std::uint64_t> bloom_;
  mutable std::shared_mutex exact_lock_;
  std::unordered_set<Digest32, KeyedHash> exact_;
};

inline void hash_ladder_insert(HashLadder& l, const Digest32& d) { l.insert(d); }
inline std::optional<ScanOutcome> hash_ladder_check(const HashLadder& l, const Digest32& d) { return l.check(d); }
inline std::uint64_t known_bad_count(const HashLadder& l) { return l.known_bad_count(); }

}  // namespace velk::engine
