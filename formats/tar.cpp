/*
 * Decodes single 512-byte tar header blocks without keeping any state. read_header() gives a
 * cleaned name for display or matching, while stored_path() keeps the raw bytes and joins the
 * prefix. Both the size and the checksum go through read_size_field(), which reports an unreadable
 * number as the largest 64-bit value, so callers must test for that value before using a size.
 */
#include "formats/tar.h"

#include <algorithm>
#include <string_view>

#include "velk/base/text.h"

namespace velk::tar {
namespace {

constexpr std::uint64_t kMax64 = bin::kU64Max;
constexpr std::size_t kNameField = 100;
constexpr std::size_t kSizeOffset = 124;
constexpr std::size_t kSizeField = 12;
constexpr std::size_t kTypeOffset = 156;

std::string_view as_text(bin::Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Strips NULs and Unicode white space at both ends.
std::string_view trim_nul_and_space(std::string_view text) {
  // Stripping white space can expose more NULs and the other way round, so rounds repeat until one
  // removes nothing.
  while (true) {
    const std::string_view before = text;
    while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    text = trim_unicode_white_space(text);
    if (text.size() == before.size()) return text;
  }
}

}  // namespace

std::optional<Header> read_header(bin::Bytes block) {
  if (block.size() < kBlock) return std::nullopt;
  const bin::Bytes name_field = block.first(kNameField);
  const auto name_end = std::find(name_field.begin(), name_field.end(), std::uint8_t{0});
  const auto name_length = static_cast<std::size_t>(name_end - name_field.begin());
  const std::string raw_name = utf8_lossy(as_text(name_field.first(name_length)));
  Header h;
  h.name = std::string(trim_unicode_white_space(raw_name));
  h.size = read_size_field(block.subspan(kSizeOffset, kSizeField));
  h.type = block[kTypeOffset];
  return h;
}

std::string stored_path(bin::Bytes block) {
  if (block.size() < kBlock) return {};
  auto field = [&](std::size_t at, std::size_t len) {
    const bin::Bytes f = block.subspan(at, len);
    // A field filled to its last byte has no NUL; the search then stops at the field's end and the
    // whole field counts.
    const auto end = std::find(f.begin(), f.end(), std::uint8_t{0});
    return std::string(as_text(f.first(static_cast<std::size_t>(end - f.begin()))));
  };
  std::string name = field(0, kNameField);
  if (as_text(block.subspan(257, 5)) == "ustar") {
    std::string prefix = field(345, 155);
    if (!prefix.empty()) return prefix + "/" + name;
  }
  return name;
}

bool checksum_matches(bin::Bytes block) {
  if (block.size() < kBlock) return false;
  // An unreadable field yields the largest value, which no sum can equal, as 512 bytes add up to
  // at most 130560.
  const std::uint64_t stored = read_size_field(block.subspan(148, 8));
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint8_t b = (i >= 148 && i < 156) ? std::uint8_t{' '} : block[i];
    unsigned_sum += b;
    // Bytes from 0x80 up differ between the two sums: 0xE9 adds 233 to one and -23 to the other.
    signed_sum += static_cast<std::int8_t>(b);
  }
  return stored == unsigned_sum || (signed_sum >= 0 && stored == static_cast<std::uint64_t>(signed_sum));
}

bool is_zero_block(bin::Bytes block) {
  return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

std::uint64_t read_size_field(bin::Bytes field) {
  if (field.empty()) return kMax64;
  field = field.first(std::min(field.size(), kSizeField));
  // A set top bit marks base-256, big-endian: 0x80, ten zero bytes up to 0x02, then 0x00 give 512.
  if (field[0] & 0x80) {
    std::uint64_t value = field[0] & 0x7F;
    for (std::size_t i = 1; i < field.size(); ++i) {
      if (value > (kMax64 >> 8)) return kMax64;
      value = (value << 8) | field[i];
    }
    return value;
  }
  const std::string text = utf8_lossy(as_text(field));
  std::string_view digits = trim_nul_and_space(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kMax64;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return kMax64;
    // Checked before the shift, which would otherwise push the top three bits out unnoticed.
    if (value > (kMax64 >> 3)) return kMax64;
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::uint64_t data_blocks_bytes(std::uint64_t size) {
  // Adding 511 would wrap from here on, so the largest multiple of 512 is returned. Below that, 1
  // gives 512, 512 stays 512 and 513 gives 1024.
  if (size >= kMax64 - 510) return kMax64 - 511;
  return (size + 511) & ~static_cast<std::uint64_t>(511);
}

}  // namespace velk::tar
