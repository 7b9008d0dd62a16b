// Random double: a repeatable byte stream, or failure on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include <velk/platform/random.h>

namespace velk::platform::testing {

class FakeRandom : public Random {
 public:
  // Bytes come from a counter seeded with `seed` (0, 1, 2, ... for seed 0,
  // wrapping at 256), so that runs repeat.
  explicit FakeRandom(std::uint8_t seed = 0) : next_(seed) {}

  // Every fill fails while set.
  void set_failing(bool failing);
  // The next `n` fills fail, then fills succeed again.
  void fail_next(int n);
  // Bytes handed out before the counter resumes (consumed front to back).
  void queue_bytes(std::vector<std::uint8_t> bytes);
  // Fills asked for so far (failed ones included).
  int calls() const;

  bool fill(std::span<std::uint8_t> out) override;

 private:
  mutable std::mutex mu_;
  std::uint8_t next_;
  bool failing_ = false;
  int fail_next_ = 0;
  int calls_ = 0;
  std::vector<std::uint8_t> queued_;
};

}  // namespace velk::platform::testing
