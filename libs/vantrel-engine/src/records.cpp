#include "vantrel/engine/records.h"

#include <utility>

#include <fmt/format.h>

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

std::string hex_lower(std::span<const std::uint8_t> bytes) { return velk::to_hex(bytes); }

namespace {
std::chrono::system_clock::time_point wall() { return platform::clock().wall_now(); }
}  // namespace

std::uint64_t unix_now_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(wall().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  if (t.time_since_epoch().count() < 0) ms_total = 0;
  const std::int64_t secs = ms_total / 1000;
  const int ms = static_cast<int>(ms_total % 1000);
  const std::int64_t days = secs / 86400;
  const std::int64_t rem = secs % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, rem / 3600, (rem / 60) % 60, rem % 60, ms);
}

std::string utc_timestamp_now() { return utc_timestamp(wall()); }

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
  f.readable = true;
  f.regular = info.regular;
  f.size = info.size;
  f.mtime = info.mtime < 0 ? 0 : static_cast<std::uint64_t>(info.mtime);
  return f;
}

}  // namespace velk::engine
