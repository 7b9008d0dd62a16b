// The engineer's recorded consent to start the service watch: a small file
// in the bridge folder that says whether the watch may start and over which
// roots. Only apply_watch_autostart acts on it; the file is a record, not a
// trigger.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::bridge {

inline constexpr std::string_view kWatchAutostartFile = "watch-autostart.json";
inline constexpr std::size_t kWatchAutostartMaxRoots = 4;
// Larger policy files are not read (they read as the default policy).
inline constexpr std::uint64_t kWatchAutostartMaxBytes = 65536;
inline constexpr std::string_view kAutostartOn = "Engineer opt-in user-mode watch autostart enabled (local only).";
inline constexpr std::string_view kAutostartOff =
    "Watch autostart off (default) \u2014 MUST-4 / no silent realtime claim.";
inline constexpr std::string_view kAutostartNothingStarted =
    "Watch autostart policy opt_in=false \u2014 nothing started (MUST-4 / no silent realtime).";
inline constexpr std::string_view kAutostartTooManyRoots = "autostart max 4 LKG roots";

struct WatchAutostartPolicy {
  bool optIn = false;
  std::vector<std::string> roots;
  std::string statement;
  bool operator==(const WatchAutostartPolicy&) const = default;
};

struct WatchAutostartApplyReport {
  bool optIn = false;
  bool watchStarted = false;
  bool fanotifyLiveDeny = false;
  std::vector<std::string> roots;
  std::string statement;
};

// <bridge folder>/watch-autostart.json.
std::filesystem::path watch_autostart_path();

// The policy as the file holds it, read leniently: a missing, unreadable,
// oversized or non-JSON file, or JSON that is not an object, is the default
// (off, no roots); `optIn` counts only as a JSON boolean; `roots` only as an
// array, keeping its strings in order and skipping other items; other keys
// are ignored. Never fails.
WatchAutostartPolicy load_watch_autostart_policy();
WatchAutostartPolicy read_watch_autostart_text(std::string_view text);

// Records the policy (the default roots when none are given; at most four,
// otherwise "autostart max 4 LKG roots" and the file is left as it was),
// written whole through a temporary sibling, then logs a "watch_autostart"
// evidence line. The answer is the policy read back from the file.
Result<WatchAutostartPolicy> set_watch_autostart_policy(bool opt_in, std::optional<std::vector<std::string>> roots);

// Starts the service watch over the policy's roots (or the default roots)
// when the policy opts in, asks for the deny loop over the same roots, and
// logs a "watch_autostart_apply" evidence line. The watch lock and the
// bridge lock are never held together; a failure after the start leaves the
// watch running.
Result<WatchAutostartApplyReport> apply_watch_autostart();

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::WatchAutostartPolicy> {
  using T = velk::bridge::WatchAutostartPolicy;
  static constexpr std::string_view name = "WatchAutostartPolicy";
  static constexpr auto fields =
      std::tuple{field("optIn", &T::optIn), field("roots", &T::roots), field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::bridge::WatchAutostartApplyReport> {
  using T = velk::bridge::WatchAutostartApplyReport;
  static constexpr std::string_view name = "WatchAutostartApplyReport";
  static constexpr auto fields =
      std::tuple{field("optIn", &T::optIn), field("watchStarted", &T::watchStarted),
                 field("fanotifyLiveDeny", &T::fanotifyLiveDeny), field("roots", &T::roots),
                 field("statement", &T::statement)};
};
