// The folder walk of the scheduled full scan and the small decisions other
// scans share: what the walk leaves out, which paths belong to the operating
// system, the product's own launch-agent file, the host descriptor, which
// removable roots are new and which exclusion extensions are acceptable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "posture/security_posture/defender_status.h"
#include "scanning/self_exclude/self_exclude.h"
#include "velk/base/result.h"

namespace velk {

struct FullScanLimits {
  std::uint64_t file_limit = 0;
  std::uint64_t time_budget_secs = 0;  // 0 counts as 1
  std::uint32_t depth_limit = 0;       // a root is level 0
};

// A detection the walk left in place (not quarantined), with the rule that
// made it one.
struct FullScanDetection {
  std::string path;
  std::string rule;
  std::string family;
  std::optional<std::string> rule_author;
};

struct FullScanReport {
  std::string summary;
  std::uint64_t seen = 0;
  std::uint64_t scanned = 0;
  std::uint64_t skipped = 0;
  std::uint32_t detections = 0;
  std::uint32_t remediated = 0;
  bool capped = false;
  std::vector<FullScanDetection> left_in_place;
};

inline constexpr const char* kFullScanLinePrefix = "velk scan: ";

// Walks each root in order (stopping all of them at the file limit or the
// deadline). Folders named "system volume information", "$recycle.bin",
// "node_modules" or "winsxs" (any case) and this machine's pseudo file
// systems (/proc, /sys, /dev, /run) are not entered; links are counted as
// skipped and not followed. Detections go to the auto-respond decision unless
// they are Windows system files.
FullScanReport full_scan_walk(const std::vector<std::filesystem::path>& roots, const FullScanLimits& limits);

enum class LiveScanVerdict { Skip, Scan };

// Skip for the product's own helper programs, its own launch-agent file, its
// installation, and anything inside the quarantine: the quarantine root, the
// engine-item vault and the removal library's hold folder. Otherwise the
// file's first 8 bytes are offered to the scan router and the answer is Scan.
LiveScanVerdict live_scan_check(const std::filesystem::path& path, std::uint64_t size);

// What live_scan_check compares every file with, resolved once for a walk:
// the program's own identity and the real paths of the quarantine stores.
struct LiveScanPlaces {
  SelfIdentity self;
  std::vector<std::filesystem::path> stores;
};
LiveScanPlaces live_scan_places();
LiveScanVerdict live_scan_check(const std::filesystem::path& path, std::uint64_t size, const LiveScanPlaces& places);

// True when `path` (lossy text) lies under a Windows root.
bool is_windows_system_path(const std::filesystem::path& path);

// The product's launch-agent label (26 characters).
inline constexpr std::string_view kLaunchAgentLabel = "com.velk.endpoint.resident";
inline constexpr std::string_view kPlistSystemId = "http://www.apple.com/DTDs/PropertyList-1.0.dtd";
// The fourteen-line property list that starts `program` with "--resident".
std::string launch_agent_plist(std::string_view program);
// The first program argument of a property list, when there is a usable one.
std::optional<std::string> plist_program_argument(std::string_view text);
// True only for the product's own launch-agent file for this program.
bool self_launch_agent_paths(const std::filesystem::path& path);

struct HostDescriptor {
  std::string os;  // this build's own system, as platform_host names it
  posture::DefenderStatus defender;
  std::string observed_at;  // RFC 3339
};
HostDescriptor host_os_descriptor();

// The roots of `current` that are not in `previous`, in key order.
std::vector<std::filesystem::path> new_removable_roots(const std::set<std::filesystem::path>& current,
                                                       const std::set<std::filesystem::path>& previous);

inline constexpr const char* kBadExclusionExtension = "extension is empty, too broad, or not a plain suffix";
// Trimmed, leading dots removed, ASCII lower case; 1 to 16 letters and
// digits. A refusal is audited ("reject", "extension").
Result<std::string> validate_exclusion_extension(std::string_view submitted);

}  // namespace velk
