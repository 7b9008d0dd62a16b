// Bounded reading of untrusted image bytes.
//
// Every structural parser reads hostile input through these helpers: a range
// is checked with overflow-safe arithmetic before it is used, and a load past
// the end yields 0 instead of touching memory outside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/text.h"

namespace velk::bin {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kU64Max / b ? kU64Max : a * b;
}

// True when [off, off + len) lies inside a buffer of `size` bytes.
constexpr bool in_range(std::uint64_t off, std::uint64_t len, std::uint64_t size) {
  return off <= size && len <= size - off;
}

enum class Endian { Little, Big };

class Reader {
 public:
  explicit Reader(Bytes bytes, Endian endian = Endian::Little) : b_(bytes), endian_(endian) {}

  std::uint64_t size() const { return b_.size(); }
  Bytes bytes() const { return b_; }
  Endian endian() const { return endian_; }
  bool has(std::uint64_t off, std::uint64_t len) const { return in_range(off, len, b_.size()); }

  // Loads return 0 for any byte outside the buffer; callers check has() first
  // wherever an out-of-range field changes the outcome.
  std::uint8_t u8(std::uint64_t off) const { return off < b_.size() ? b_[off] : 0; }
  std::uint16_t u16(std::uint64_t off) const { return static_cast<std::uint16_t>(load(off, 2)); }
  std::uint32_t u32(std::uint64_t off) const { return static_cast<std::uint32_t>(load(off, 4)); }
  std::uint64_t u64(std::uint64_t off) const { return load(off, 8); }

  // The bytes [off, off + len), or an empty span when they are not all inside.
  Bytes slice(std::uint64_t off, std::uint64_t len) const {
    if (!has(off, len)) return {};
    return b_.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
  }

  // A NUL-terminated string that starts at `off`, ends before `limit` (an
  // absolute offset, clamped to the buffer) and is at most `max_len` bytes
  // long. Nothing when no NUL is found inside those bounds.
  std::optional<std::string_view> cstr(std::uint64_t off, std::uint64_t limit,
                                       std::uint64_t max_len) const {
    if (limit > b_.size()) limit = b_.size();
    if (off >= limit) return std::nullopt;
    std::uint64_t end = sat_add(off, sat_add(max_len, 1));
    if (end > limit) end = limit;
    const auto* start = b_.data() + off;
    const void* nul = std::memchr(start, 0, static_cast<std::size_t>(end - off));
    if (nul == nullptr) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(start),
                            static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - start));
  }

 private:
  std::uint64_t load(std::uint64_t off, unsigned n) const {
    if (!has(off, n)) return 0;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      const std::uint64_t byte = b_[off + i];
      v |= endian_ == Endian::Little ? byte << (8 * i) : byte << (8 * (n - 1 - i));
    }
    return v;
  }

  Bytes b_;
  Endian endian_;
};

// The bytes of a file of which only the start is at hand: `head` are its
// first bytes, `size` the size of the whole file (at least head's), and
// `read`, when set, reads a range further into the file. A reader of such a
// file judges offsets against `size` and takes what lies past `head` through
// range(), naming the most it will read at once.
struct FileBytes {
  Bytes head;
  std::uint64_t size = 0;
  // Fills `out` with the file's bytes at `offset`; false when they cannot
  // all be read.
  std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)> read;

  // A whole file in memory.
  static FileBytes of(Bytes whole) { return FileBytes{whole, whole.size(), {}}; }

  bool inside(std::uint64_t off, std::uint64_t len) const { return in_range(off, len, size); }

  // The `len` bytes at `off`: a view into `head` when they lie in it;
  // otherwise, when they lie in the file and `len` is at most `limit`, read
  // into `scratch`, which the view then points into. Nothing when the range
  // runs past the file, is over the limit, or cannot be read.
  std::optional<Bytes> range(std::uint64_t off, std::uint64_t len, std::uint64_t limit,
                             std::vector<std::uint8_t>& scratch) const;
};

inline Bytes as_bytes(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The text.h decoding of a byte view: each maximal invalid subsequence
// becomes U+FFFD.
inline std::string utf8_lossy(Bytes bytes) { return velk::utf8_lossy(as_text(bytes)); }
inline bool utf8_valid(Bytes bytes) { return velk::is_valid_utf8(as_text(bytes)); }

// "7.53": a value with exactly two decimals.
std::string two_decimals(double v);

// Whether `needle` occurs anywhere in `hay`.
bool contains_bytes(Bytes hay, std::string_view needle);

bool any_starts_with(const auto& words, std::string_view prefix) {
  for (const auto& w : words) {
    if (std::string_view(w).starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace velk::bin
