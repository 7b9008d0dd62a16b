#include "velk/base/bytes.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include <fmt/format.h>

namespace velk::bin {
namespace {

// Length of the valid UTF-8 sequence at the start of `b`, or 0 when the
// first byte does not begin one. `bad` receives the length of the maximal
// invalid prefix (at least 1) that is to be replaced by one U+FFFD.
std::size_t utf8_sequence(Bytes b, std::size_t& bad) {
  const std::uint8_t c = b[0];
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= b.size()) return 0;
    const std::uint8_t t = b[i];
    const std::uint8_t l = i == 1 ? lo : 0x80;
    const std::uint8_t h = i == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    bad = i + 1;
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(Bytes bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    const std::size_t n = utf8_sequence(bytes.subspan(i), bad);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool utf8_valid(Bytes bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    const std::size_t n = utf8_sequence(bytes.subspan(i), bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string two_decimals(double v) { return fmt::format("{:.2f}", v); }

bool contains_bytes(Bytes hay, std::string_view needle) {
  if (needle.empty()) return true;
  const auto* first = reinterpret_cast<const char*>(hay.data());
  const auto* last = first + hay.size();
  return std::search(first, last, std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) != last;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace velk::bin
