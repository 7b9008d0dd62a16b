// The in-memory session log of the window application: what was done during
// the visit, in append order. One instance, made empty at start-up and
// registered as managed state; every access takes its lock, held only while
// the list is copied, pushed to, counted or emptied. Nothing is written to
// disk and nothing is trimmed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "velk/base/json/codec.h"

namespace velk {

struct SessionLogEntry {
  std::string id;         // creation time in nanoseconds since 1970 (decimal); "0" when out of range
  std::string timestamp;  // creation time, RFC 3339 UTC with "Z"
  std::string module;
  std::string kind;  // the web UI uses read, action, irreversible, finding
  std::string summary;
  std::optional<std::string> command;
  std::optional<std::string> result;
  std::optional<std::string> undoHint;
  bool operator==(const SessionLogEntry&) const = default;
};

class SessionLog {
 public:
  void append(SessionLogEntry entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<SessionLogEntry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Empties the log; returns how many entries it held.
  std::size_t clear() {
    std::vector<SessionLogEntry> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(entries_);
    }
    return dropped.size();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<SessionLogEntry> entries_;
};

// Builds an entry stamped from the platform clock (id first, then a second
// reading for the timestamp), appends it and returns it. Texts are kept as
// given.
SessionLogEntry append_session_log_entry(SessionLog& log, std::string module, std::string kind, std::string summary,
                                         std::optional<std::string> command, std::optional<std::string> result,
                                         std::optional<std::string> undo_hint);

// The id text of a clock reading: nanoseconds since the Unix epoch, or "0"
// when that count does not fit a signed 64-bit integer.
std::string session_log_id(std::chrono::system_clock::time_point t);
// The timestamp text: no fraction for whole seconds, else 3, 6 or 9 digits,
// the fewest that hold the nanoseconds exactly.
std::string session_log_timestamp(std::chrono::system_clock::time_point t);

// The answer of session_log_clear: the common action result plus the count.
struct SessionLogClearResult {
  bool ok = true;
  std::string summary;
  std::string detail;
  std::string command;
  std::uint32_t entriesCleared = 0;
};

// Empties the log and says how many entries it held ("Cleared 1 session log
// entry", "Cleared 2 session log entries"; the count saturates at 2^32-1).
SessionLogClearResult clear_session_log(SessionLog& log);

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::SessionLogEntry> {
  static constexpr std::string_view name = "SessionLogEntry";
  static constexpr auto fields = std::tuple{
      field("id", &SessionLogEntry::id),
      field("timestamp", &SessionLogEntry::timestamp),
      field("module", &SessionLogEntry::module),
      field("kind", &SessionLogEntry::kind),
      field("summary", &SessionLogEntry::summary),
      nullable_field("command", &SessionLogEntry::command),
      nullable_field("result", &SessionLogEntry::result),
      nullable_field("undoHint", &SessionLogEntry::undoHint)};
};

template <>
struct velk::json::RecordShape<velk::SessionLogClearResult> {
  static constexpr std::string_view name = "SessionLogClearResult";
  static constexpr auto fields = std::tuple{
      field("ok", &SessionLogClearResult::ok), field("summary", &SessionLogClearResult::summary),
      field("detail", &SessionLogClearResult::detail), field("command", &SessionLogClearResult::command),
      field("entriesCleared", &SessionLogClearResult::entriesCleared)};
};
