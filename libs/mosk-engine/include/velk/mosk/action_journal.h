// The hash-chained action journal: one compact JSON line per protective
// action ("mosk-actions.jsonl" of the mosk engine, "actions.jsonl" of the
// integrity engine), each line's SHA-256 chained to the one before, and the
// reader that checks such a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::mosk {

struct ActionRecord {
  std::uint64_t seq = 0;    // entries the journal object held before this one
  std::uint64_t ts_ms = 0;  // Unix milliseconds, given by the caller
  std::string action;
  std::uint32_t pid = 0;  // 0 when no process is concerned
  std::string detail;
  std::string prev;  // the previous entry's hash; "" for a journal object's first line
  std::string hash;  // lower-case hex SHA-256, action_record_hash
};

// SHA-256 over prev, seq (8 bytes LE), ts_ms (8 bytes LE), action, pid
// (4 bytes LE) and detail, with no separators, as 64 lower-case hex digits.
std::string action_record_hash(std::string_view prev, std::uint64_t seq, std::uint64_t ts_ms, std::string_view action,
                               std::uint32_t pid, std::string_view detail);

// The record's line: the seven keys in declared order, compact, without the
// final line feed.
std::string action_record_line(const ActionRecord& record);

// Where a journal tells of its first failed write (the program installs its
// start-up log here). Until one is installed such failures are dropped.
using JournalFaultLog = std::function<void(std::string_view message)>;
void set_journal_fault_log(JournalFaultLog log);

class ActionJournal {
 public:
  // Records kept in memory only.
  ActionJournal() = default;
  // Also appended to `path`, one line each. The file is never read: a new
  // object starts its own chain at seq 0, after whatever the file holds.
  explicit ActionJournal(std::filesystem::path path) : path_(std::move(path)) {}

  const std::vector<ActionRecord>& entries() const { return entries_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  friend void append_chained_action(ActionJournal&, std::uint64_t, std::string_view, std::uint32_t, std::string_view);
  std::vector<ActionRecord> entries_;
  std::optional<std::filesystem::path> path_;
  bool told_write_fault_ = false;
};

// Builds the next record (text that is not valid UTF-8 has U+FFFD put in
// first, so every line written verifies), appends its line to the file in one
// O_APPEND write when the journal has a path (the folder is made when
// missing), and keeps the record. Writing is best effort: the caller hears
// nothing and the chain advances whatever happened; the first failure of
// each journal object goes to the fault log with the path and the reason.
void append_chained_action(ActionJournal& journal, std::uint64_t ts_ms, std::string_view action, std::uint32_t pid,
                           std::string_view detail);

struct JournalFault {
  std::size_t line = 0;  // 1-based
  std::string reason;
};

struct JournalVerification {
  std::size_t lines = 0;                  // lines checked and accepted
  std::vector<std::size_t> chain_starts;  // 1-based lines with seq 0 and "prev":""
  std::optional<JournalFault> fault;      // the first line that does not verify; later lines are not read
  bool ok() const { return !fault.has_value(); }
};

// Checks journal text line by line: each line must be a record in exactly
// the written form whose hash matches its fields; a line with seq 0 and an
// empty prev starts a chain, any other must carry the next seq and the
// previous line's hash. Every line ends with a line feed.
JournalVerification verify_action_journal(std::string_view text);

// The same on a file of at most `max_bytes` bytes, read without waiting on
// a FIFO. An error when it cannot be read ("<path>: <reason>").
inline constexpr std::uint64_t kJournalVerifyMaxBytes = 256ull << 20;
Result<JournalVerification> verify_action_journal_file(const std::filesystem::path& path,
                                                       std::uint64_t max_bytes = kJournalVerifyMaxBytes);

}  // namespace velk::mosk

template <>
struct velk::json::RecordShape<velk::mosk::ActionRecord> {
  static constexpr std::string_view name = "ActionRecord";
  static constexpr auto fields = std::tuple{
      field("seq", &velk::mosk::ActionRecord::seq),       field("ts_ms", &velk::mosk::ActionRecord::ts_ms),
      field("action", &velk::mosk::ActionRecord::action), field("pid", &velk::mosk::ActionRecord::pid),
      field("detail", &velk::mosk::ActionRecord::detail), field("prev", &velk::mosk::ActionRecord::prev),
      field("hash", &velk::mosk::ActionRecord::hash)};
};
