// The technician's log tools: a search of the Application and System event
// logs over a recent window, and a walk of the crash-report folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/value.h"
#include "velk/base/result.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::diagnostics {

struct EventLogEntry {
  std::string timestamp;
  std::string process;
  std::string message;
  bool operator==(const EventLogEntry&) const = default;
};

struct EventLogSearchResult {
  std::string query;
  std::vector<EventLogEntry> entries;
  std::string note;
  std::string command;
  bool operator==(const EventLogSearchResult&) const = default;
};

struct CrashReportItem {
  std::string name;
  std::string path;
  std::string modified;
  std::string kind;
  bool operator==(const CrashReportItem&) const = default;
};

struct CrashBrowseResult {
  std::vector<CrashReportItem> items;
  std::string plainEnglish;
  std::string scannedAt;
};

// The script, run with $Hours and $Query.
extern const std::string_view kEventLogScript;

// 1 for 0, 72 above 72, else the hours.
std::uint32_t effective_hours(std::uint32_t hours);

// Runs the script (25 s) and reads its answer. Blocking.
EventLogSearchResult event_log_search(std::string_view query, std::uint32_t hours);

// The result of one script answer (a runner failure as the error) for the
// trimmed needle and the effective hours.
EventLogSearchResult event_log_result_from(const Result<json::Value>& answer, std::string_view needle,
                                           std::uint32_t hours);

// The answer when the worker gave no result.
EventLogSearchResult failed_event_log_search(std::string_view query, std::string_view why);

// The four report folders, newest first, at most 40 items. Blocking.
CrashBrowseResult crash_report_walk();

// Adds the report files under `folder` (links followed, depth first, newest
// first) while `items` holds fewer than `limit`. No folder is entered and
// no file listed twice (by identity, so a link back up the walk ends), and
// the walk goes no deeper than 32 folders below `folder`.
void walk_report_folder(const std::filesystem::path& folder, std::string_view kind,
                        std::vector<CrashReportItem>& items, std::size_t limit);

// The walk's summary for its items.
std::string crash_summary_text(const std::vector<CrashReportItem>& items);

// The answer when the worker gave no result.
CrashBrowseResult failed_crash_walk(std::string_view why);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable event_log_scripts();

}  // namespace velk::diagnostics

template <>
struct velk::json::RecordShape<velk::diagnostics::EventLogEntry> {
  using T = velk::diagnostics::EventLogEntry;
  static constexpr std::string_view name = "EventLogEntry";
  static constexpr auto fields =
      std::tuple{field("timestamp", &T::timestamp), field("process", &T::process), field("message", &T::message)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::EventLogSearchResult> {
  using T = velk::diagnostics::EventLogSearchResult;
  static constexpr std::string_view name = "EventLogSearchResult";
  static constexpr auto fields = std::tuple{field("query", &T::query), field("entries", &T::entries),
                                            field("note", &T::note), field("command", &T::command)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::CrashReportItem> {
  using T = velk::diagnostics::CrashReportItem;
  static constexpr std::string_view name = "CrashReportItem";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("path", &T::path),
                                            field("modified", &T::modified), field("kind", &T::kind)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::CrashBrowseResult> {
  using T = velk::diagnostics::CrashBrowseResult;
  static constexpr std::string_view name = "CrashBrowseResult";
  static constexpr auto fields = std::tuple{field("items", &T::items), field("plainEnglish", &T::plainEnglish),
                                            field("scannedAt", &T::scannedAt)};
};
