/*
 * Helpers for looking into binary data: number text, a substring search and bounded reads from a
 * file whose first bytes are in memory.
 */
#include "velk/base/bytes.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include <fmt/format.h>

namespace velk::bin {

std::string two_decimals(double v) { return fmt::format("{:.2f}", v); }

bool contains_bytes(Bytes hay, std::string_view needle) {
  if (needle.empty()) return true;
  const auto* first = reinterpret_cast<const char*>(hay.data());
  const auto* last = first + hay.size();
  return std::search(first, last, std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) != last;
}

// A view from head ignores limit; one from scratch lasts only until scratch changes.
std::optional<Bytes> FileBytes::range(std::uint64_t off, std::uint64_t len, std::uint64_t limit,
                                      std::vector<std::uint8_t>& scratch) const {
  if (in_range(off, len, head.size())) return head.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
  // Checked before the resize, so an oversized len allocates nothing.
  if (!inside(off, len) || len > limit || !read) return std::nullopt;
  scratch.resize(static_cast<std::size_t>(len));
  if (!read(off, std::span<std::uint8_t>(scratch.data(), scratch.size()))) return std::nullopt;
  return Bytes(scratch.data(), scratch.size());
}

}  // namespace velk::bin
