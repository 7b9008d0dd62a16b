// The per-user scan-mode schedule file: the nightly and when-idle schedule of
// the extensive scan and the resume point of the last scan-mode run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::scan_modes {

// The resource warning a user accepts before scheduled extensive scans.
inline constexpr std::string_view kResourceWarningCode = "TNRJSTZEW_MBUEVCVO_RKFDQFB";

struct Checkpoint {
  std::string mode;                // "quick", "deep" or "extensive"
  std::uint64_t filesCompleted = 0;  // counted from the start of the walk
  std::uint64_t bytesStreamed = 0;   // of the run that wrote it
  std::vector<std::string> reportLines;
  bool operator==(const Checkpoint&) const = default;
};

struct ScheduleFile {
  std::uint32_t version = 1;
  bool nightlyEnabled = false;
  std::uint8_t hour = 2;
  std::uint8_t minute = 0;
  bool whenIdle = false;
  bool resourceWarningAcknowledged = false;
  std::optional<std::string> lastRunYmd;
  std::optional<Checkpoint> checkpoint;
  bool operator==(const ScheduleFile&) const = default;
};

// LOCALAPPDATA when set and not blank after trimming (the untrimmed value).
std::optional<std::string> local_app_data_root();
// The earlier location below a base folder: base/OSTEL/scan-mode-schedule.json.
std::filesystem::path scan_schedule_file_in(const std::filesystem::path& base);
// The folder of the current file below a base folder: base/VELK/scan-modes.
std::filesystem::path scan_schedule_folder_in(const std::filesystem::path& base);
// The base folder: local_app_data_root(), else this user's LocalAppData
// folder of the folders facility.
std::filesystem::path scan_schedule_base();
// base/VELK/scan-modes/scan-mode-schedule.json. The first call in a process
// that finds LOCALAPPDATA also moves the earlier file there, once.
std::filesystem::path scan_schedule_path();

// Never fails: anything missing or malformed gives the default record, and
// so does a file whose folder is not this user's own (a link, another
// user's folder, or one that others may write into).
ScheduleFile scan_schedule_load(const std::filesystem::path& path);
// The two-space indented text the file holds.
std::string scan_schedule_text(const ScheduleFile& file);
// Writes through the json.tmp sibling and renames it over the file. The
// folder is made owner-only when missing; one that is not this user's own
// is refused: "scan-mode schedule folder refused: " + the reason.
Status scan_schedule_save(const std::filesystem::path& path, const ScheduleFile& file);
Status migrate_earlier_schedule(const std::filesystem::path& earlier, const std::filesystem::path& current);

// The start-up pass over the schedule's folder: removes the temporaries that
// writes of the file left when their process ended there
// ("scan-mode-schedule.json.tmp", "scan-mode-schedule.json.<token>.tmp"),
// once they have not changed for a minute. Gives the paths removed.
std::vector<std::filesystem::path> scan_schedule_tidy();

namespace testing {
// Lets the next scan_schedule_path() call run the migration again. Tests only.
void reset_schedule_migration();
}  // namespace testing

}  // namespace velk::scan_modes

template <>
struct velk::json::RecordShape<velk::scan_modes::Checkpoint> {
  using T = velk::scan_modes::Checkpoint;
  static constexpr std::string_view name = "Checkpoint";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("mode", &T::mode), field("filesCompleted", &T::filesCompleted),
                                            field("bytesStreamed", &T::bytesStreamed),
                                            field("reportLines", &T::reportLines)};
};

template <>
struct velk::json::RecordShape<velk::scan_modes::ScheduleFile> {
  using T = velk::scan_modes::ScheduleFile;
  static constexpr std::string_view name = "ScheduleFile";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("version", &T::version),
                                            field("nightlyEnabled", &T::nightlyEnabled),
                                            field("hour", &T::hour),
                                            field("minute", &T::minute),
                                            field("whenIdle", &T::whenIdle),
                                            field("resourceWarningAcknowledged", &T::resourceWarningAcknowledged),
                                            nullable_field("lastRunYmd", &T::lastRunYmd),
                                            nullable_field("checkpoint", &T::checkpoint)};
};
