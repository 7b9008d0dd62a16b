/*
 * Writes a double as the shortest fixed-notation text that reads back to the same value, with NaN
 * and infinities spelled separately.
 */
#include "velk/base/number_text.h"

#include <array>
#include <charconv>
#include <cmath>

namespace velk {

std::string decimal_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::array<char, 512> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

}  // namespace velk
