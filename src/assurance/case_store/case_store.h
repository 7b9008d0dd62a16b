// The device-assurance store: one JSON file per case in "cases", per-case
// documents in "assessments", the case-number counter and the passport log,
// all under the store root (paths::device_assurance_root()).
//
// Every change of the store is made while holding the store lock (lock_store):
// the functions that write take the held lock as proof. Whole files are
// written through the atomic writer, owner-only (0600 files, 0700 folders);
// readers take no lock, as every file they read is always whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assurance/case_model/device_case.h"
#include "assurance/case_model/intake_snapshot.h"
#include "assurance/case_model/passport_event.h"
#include "assurance/case_model/preservation_gate.h"
#include "support/lock_file.h"
#include "velk/base/result.h"

namespace velk::assurance {

// ---- where things are --------------------------------------------------------

// The store root, created (owner-only, with its parents) when missing; a
// failure to create it is left to the read or write that follows.
std::filesystem::path device_assurance_root();
// The root's "cases" and "assessments" folders, created the same way.
std::filesystem::path cases_dir();
std::filesystem::path assessments_dir();
// passport_events.jsonl in the root (the root is created, the file is not).
std::filesystem::path passport_events_path();

inline constexpr std::string_view kCaseIdRequired = "Case id is required.";
inline constexpr std::string_view kInvalidCaseId = "Invalid case id.";

// The identifier as it names files: trimmed of white space; empty fails with
// kCaseIdRequired; ".", ".." and any text with "/", "\" or NUL fail with
// kInvalidCaseId; every code point other than an ASCII letter, digit or "-"
// becomes one "_".
Result<std::string> sanitize_case_id(std::string_view case_id);
// cases_dir()/<sanitised id>.json
Result<std::filesystem::path> case_file_path(std::string_view case_id);
// assessments_dir()/<sanitised id>.intake.json
Result<std::filesystem::path> intake_snapshot_path(std::string_view case_id);
// assessments_dir()/<sanitised id>.preservation.json
Result<std::filesystem::path> preservation_record_path(std::string_view case_id);

// ---- the store lock -------------------------------------------------------------

inline constexpr std::string_view kStoreBusy = "Device-assurance store is busy \xE2\x80\x94 try again.";

// The store lock: this process's mutex, then the lock file "store.lock" in
// the root, so that one change of the store runs at a time among every thread
// and process. Each is tried 40 times 25 ms apart.
class StoreLock {
 public:
  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&&) noexcept = default;

 private:
  friend Result<StoreLock> lock_store();
  StoreLock(std::unique_lock<std::timed_mutex> in_process, LockFile across_processes)
      : in_process_(std::move(in_process)), across_processes_(std::move(across_processes)) {}
  std::unique_lock<std::timed_mutex> in_process_;
  LockFile across_processes_;
};

// The held lock, or kStoreBusy when another holder keeps it (or the lock file
// cannot be had at all).
Result<StoreLock> lock_store();

// ---- cases ------------------------------------------------------------------------

// The case named by `case_id`: the sanitising error; "Case not found: " +
// the identifier exactly as given when the file cannot be read; or the
// reader's message (with its line and column) when it does not read.
Result<DeviceCase> load_case(std::string_view case_id);

// Replaces the case's file with the case in the store's indented form.
Status save_case(const StoreLock& lock, const DeviceCase& device_case);

// Puts a new case's file in place only when no file is there yet; an
// existing file is left untouched and the save fails.
Status save_new_case(const StoreLock& lock, const DeviceCase& device_case);

// Replaces the case's preservation record file with `record` (indented form).
Status save_preservation_record(const StoreLock& lock, const PreservationGateRecord& record,
                                std::string_view case_id);

// Replaces the intake snapshot file named by the snapshot's own caseId with
// the snapshot in the store's indented form, stored exactly as received.
Status save_intake_snapshot(const StoreLock& lock, const IntakeSnapshot& snapshot);

// The stored intake snapshot of a case: the sanitising error; "No intake
// snapshot for case " + the identifier exactly as given when the file cannot
// be read as UTF-8 text; or the reader's message (with its line and column).
Result<IntakeSnapshot> load_intake_snapshot(std::string_view case_id);

// Every case of "cases" whose file name ends in ".json" and reads, newest
// updatedAt first (compared as text; equal ones keep the folder's order).
// Never fails: what cannot be listed, read or parsed is left out.
std::vector<DeviceCase> list_all_cases();
inline std::vector<DeviceCase> list_cases() { return list_all_cases(); }

// ---- numbering ----------------------------------------------------------------------

// The last number handed out in `year` that a counter text gives: the text
// trimmed, split at its first ":"; with a ":" the part before must be `year`
// exactly and the part after a number; without one the whole text is the
// number, whatever the year. A number is decimal digits with an optional
// leading "+" that fits 64 bits. Anything else gives 0.
std::uint64_t read_case_counter_text(std::string_view text, std::string_view year);

// "VELK-" + year + "-" + the number, at least six digits.
std::string format_case_id(std::string_view year, std::uint64_t number);

// A new case identifier for the UTC year of `now`: the counter's last
// number plus one (saturating), moved on past every number whose case file
// already exists. The counter then records the number handed out. Fails with
// the writer's text, handing nothing out, when the counter cannot be written.
Result<std::string> allocate_case_id(const StoreLock& lock, std::chrono::system_clock::time_point now);

// "evt-" + nanoseconds since 1970 (0 when that does not fit a signed 64-bit
// integer) + "-" + a process-wide counter, starting at 0.
std::string new_event_id();

// ---- the passport log -------------------------------------------------------------------

// Appends the event as one compact line in one write, so that appenders
// never interleave within a line. The log is created owner-only when missing.
Status append_passport_event(const StoreLock& lock, const PassportEvent& event);

// An event of the case at `at`, its deviceKey the case identity's internalKey;
// the event id is left for the append to take (new_event_id) once the case is
// saved.
PassportEvent case_event(const DeviceCase& device_case, std::string at, std::string kind, std::string summary,
                         std::string detail, std::string operator_name);

// Every event of the log in file order; a log that cannot be opened gives
// none, and reading ends at a read error with what was read before it.
std::vector<PassportEvent> read_passport_events();
inline std::vector<PassportEvent> load_passport_events() { return read_passport_events(); }

}  // namespace velk::assurance
