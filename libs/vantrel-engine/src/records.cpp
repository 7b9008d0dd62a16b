/*
 * Small helpers for the engine: the self-test string, SHA-256 digests, timestamps, random bytes
 * and file metadata. They are free functions that keep no state between calls beyond the self-test
 * string, and failures come back as values: an error result, a status or a filled error field.
 */
#include "vantrel/engine/records.h"

#include <algorithm>
#include <utility>

#include "velk/base/hex.h"
#include "velk/base/time.h"
#include "velk/platform/clock.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/random.h"

namespace velk::engine {

namespace {

constexpr std::uint8_t kScrambleKey = 0x5a;
constexpr std::array<std::uint8_t, 68> kScrambledSelfTest = {
    0x02, 0x6f, 0x15, 0x7b, 0x0a, 0x7f, 0x1a, 0x1b, 0x0a, 0x01, 0x6e, 0x06, 0x0a, 0x00, 0x02, 0x6f, 0x6e,
    0x72, 0x0a, 0x04, 0x73, 0x6d, 0x19, 0x19, 0x73, 0x6d, 0x27, 0x7e, 0x1f, 0x13, 0x19, 0x1b, 0x08, 0x77,
    0x09, 0x0e, 0x1b, 0x14, 0x1e, 0x1b, 0x08, 0x1e, 0x77, 0x1b, 0x14, 0x0e, 0x13, 0x0c, 0x13, 0x08, 0x0f,
    0x09, 0x77, 0x0e, 0x1f, 0x09, 0x0e, 0x77, 0x1c, 0x13, 0x16, 0x1f, 0x7b, 0x7e, 0x12, 0x71, 0x12, 0x70};

}  // namespace

// The string is unscrambled on the first call by XORing the table with kScrambleKey. The static
// then keeps it, so the returned view stays valid until the process destroys its statics.
std::string_view self_test_string() {
  static const std::string value = [] {
    std::string s(kScrambledSelfTest.size(), '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(kScrambledSelfTest[i] ^ kScrambleKey);
    return s;
  }();
  return value;
}

Digest32 sha256_digest(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

EngineResult<std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto hex = velk::sha256_file_hex_code(path);
  if (!hex) return Err{EngineError::io(hex.error())};
  return std::move(hex).value();
}

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  // An instant before 1970 is written as the epoch itself.
  return velk::rfc3339(std::max(t, std::chrono::system_clock::time_point{}), 3, true);
}

std::string utc_timestamp_now() { return utc_timestamp(platform::clock().wall_now()); }

velk::Status random_bytes(std::span<std::uint8_t> out) {
  if (!platform::random().fill(out)) return velk::err("rng: random source failed");
  return {};
}

FileFacts file_facts(const std::filesystem::path& path) {
  FileFacts f;
  platform::FileInfo info;
  if (auto ec = platform::stat_path(path, info)) {
    f.error = ec;
    return f;
  }
  // Set once the metadata could be read; it doesn't mean that the contents can be opened.
  f.readable = true;
  f.regular = info.regular;
  f.size = info.size;
  // A time before the epoch becomes 0; cast directly, -1 would turn into the largest 64-bit value.
  f.mtime = info.mtime < 0 ? 0 : static_cast<std::uint64_t>(info.mtime);
  return f;
}

}  // namespace velk::engine
