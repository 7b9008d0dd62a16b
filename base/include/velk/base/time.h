// Time texts: RFC 3339 stamps and strftime-style patterns of a given instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

// `t` in UTC as "YYYY-MM-DDTHH:MM:SS[.fff…]" followed by "Z" (z_suffix true)
// or "+00:00". fraction_digits is 0, 3, 6 or 9 (other values are clamped to
// the next allowed one); the fraction is truncated, never rounded.
std::string rfc3339(std::chrono::system_clock::time_point t, int fraction_digits, bool z_suffix);

// rfc3339 with the fewest of 0, 3, 6 or 9 fraction digits that still give
// the instant exactly: "…:07Z", "…:07.120Z", "…:07.000001Z".
std::string rfc3339_exact(std::chrono::system_clock::time_point t, bool z_suffix);

// strftime-style formatting. Supported:
//   %Y year (4 digits)   %m month 01-12   %d day 01-31   %e day, space-padded
//   %H 00-23   %M 00-59   %S 00-59   %y 2-digit year   %j day of year 001-366
//   %b Jan..Dec   %B January..   %a Mon..Sun   %A Monday..
//   %F = %Y-%m-%d   %T = %H:%M:%S   %s Unix seconds
//   %.3f %.6f %.9f  a dot and that many fraction digits (truncated)
//   %3f %6f %9f     the digits alone
//   %z +hhmm   %:z +hh:mm   %%  a percent sign   %n newline   %t tab
// Anything else after "%" is copied as it stands.
// The fields are those of `t` shifted by `utc_offset_seconds` (0 for UTC,
// which prints an offset of +0000).
std::string format_time(std::chrono::system_clock::time_point t, std::string_view pattern, long utc_offset_seconds);

// Reads "YYYY-MM-DDTHH:MM:SS[.f…](Z|±hh:mm)" ("t"/" " for "T" and "z" for
// "Z" are accepted too). Digits past the ninth fraction digit are dropped.
// Anything malformed or out of range, and an instant that the system clock
// cannot hold (here about the years 1678 to 2262): nullopt.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// Windows file times: 100-nanosecond units since 1601-01-01 00:00 UTC.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116'444'736'000'000'000ull;
// Whole Unix milliseconds of a file time, truncated; 0 before 1970. With
// d = file_time - kFileTimeUnixEpoch: d / 10^7 * 1000 + (d mod 10^7) / 10^4.
constexpr std::uint64_t unix_ms_from_file_time(std::uint64_t file_time) {
  if (file_time < kFileTimeUnixEpoch) return 0;
  const std::uint64_t d = file_time - kFileTimeUnixEpoch;
  return d / 10'000'000 * 1000 + d % 10'000'000 / 10'000;
}
// The file time of an instant; 0 before 1601.
std::uint64_t file_time_of(std::chrono::system_clock::time_point t);

}  // namespace velk
