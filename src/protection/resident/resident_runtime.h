#pragma once
// The resident runtime folder's neighbours: the user's home folder, the
// integrity engine's folder, the file-access helper's placeholder status and
// the switch that moves the runtime folder for this process.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"

namespace velk {

inline constexpr const char* kResidentRuntimeVariable = "VELK_RESIDENT_RUNTIME";

// USERPROFILE, else HOME, else an empty path.
std::filesystem::path user_home_dir();

// The integrity engine's folder: the runtime folder joined with "dravik".
std::filesystem::path dravik_dir();

// The status record that the file-access helper writes to
// fanotify-helper-status.json in the runtime folder.
struct FanotifyHelperStatus {
  std::string platform;
  std::string helper_name;
  bool privileged = false;
  bool running = false;
  bool live_deny = false;
  std::vector<std::string> roots;
  std::uint64_t denied = 0;
  std::uint64_t allowed = 0;
  std::uint64_t timeouts = 0;
  bool fail_open = true;
  std::uint64_t deadline_ms = 0;
  std::string statement;
  bool operator==(const FanotifyHelperStatus&) const = default;
};

// The status that stands for a helper whose own file is missing or
// unreadable: nothing privileged, running or denying, fail-open, 80 ms.
FanotifyHelperStatus placeholder_helper_status(std::string_view statement);

// Points VELK_RESIDENT_RUNTIME at `dir` for this process. A failure ends
// the process.
void set_resident_runtime_env(const std::filesystem::path& dir);

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::FanotifyHelperStatus> {
  using R = velk::FanotifyHelperStatus;
  static constexpr std::string_view name = "FanotifyHelperStatus";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{
      field("platform", &R::platform), field("helperName", &R::helper_name),
      field("privileged", &R::privileged), field("running", &R::running),
      field("liveDeny", &R::live_deny), field("roots", &R::roots),
      field("denied", &R::denied), field("allowed", &R::allowed),
      field("timeouts", &R::timeouts), field("failOpen", &R::fail_open),
      field("deadlineMs", &R::deadline_ms), field("statement", &R::statement)};
};
