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

}  // namespace velk::bin
