/*
 * Stamps, stores and clears the entries of the in-memory session log. A new entry gets its id and
 * timestamp from the platform clock, its texts are moved in, and a copy goes into the log while
 * the caller receives the entry. Clearing turns the count returned by the log into a result
 * record.
 */
#include "fleet/session_log/session_log.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include <velk/platform/clock.h>

#include "support/clock.h"

namespace velk {

std::string session_log_id(std::chrono::system_clock::time_point t) {
  using std::chrono::nanoseconds;
  using Period = std::chrono::system_clock::period;
  const auto count = t.time_since_epoch().count();
  // Nanoseconds per clock tick as an exact ratio; the product must fit int64.
  using ToNs = std::ratio_divide<Period, std::nano>;
  // A whole ratio keeps the conversion a plain multiplication: with 100 ns ticks num is 100, so a
  // count of 50 gives 5000.
  static_assert(ToNs::den == 1, "system_clock ticks finer than a nanosecond");
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(count), static_cast<std::int64_t>(ToNs::num), &ns)) return "0";
  return std::to_string(ns);
}

std::string session_log_timestamp(std::chrono::system_clock::time_point t) { return rfc3339_exact(t, true); }

SessionLogEntry append_session_log_entry(SessionLog& log, std::string module, std::string kind, std::string summary,
                                         std::optional<std::string> command, std::optional<std::string> result,
                                         std::optional<std::string> undo_hint) {
  SessionLogEntry entry;
  entry.id = session_log_id(platform::clock().wall_now());
  entry.timestamp = session_log_timestamp(platform::clock().wall_now());
  entry.module = std::move(module);
  entry.kind = std::move(kind);
  entry.summary = std::move(summary);
  entry.command = std::move(command);
  entry.result = std::move(result);
  entry.undoHint = std::move(undo_hint);
  // append takes its argument by value, so passing entry without a move leaves it whole for the
  // return.
  log.append(entry);
  return entry;
}

SessionLogClearResult clear_session_log(SessionLog& log) {
  const std::size_t n = log.clear();
  // Clamped before the cast, since a larger count would otherwise wrap.
  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
  SessionLogClearResult r;
  r.ok = true;
  r.summary = "Cleared " + std::to_string(count) + " session log entr" + (count == 1 ? "y" : "ies");
  r.detail = "Session accountability spine wiped for this process — irreversible in-memory.";
  r.command = "session_log_clear";
  r.entriesCleared = count;
  return r;
}

}  // namespace velk
