// The state of the resident's I/O-velocity (mass-encryption) detector: short
// windows of recent file changes, keyed by process id (folder notifications,
// which carry none, all go to the window of id 0), and the two counts above
// which a window fires. Every holder keeps its own tracker.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>

namespace velk::ransomware {

inline constexpr std::uint64_t kDocWriteThreshold = 50;
inline constexpr std::uint64_t kRansomExtThreshold = 10;
inline constexpr std::size_t kVelocityWindowEntries = 512;
inline constexpr std::chrono::milliseconds kVelocityWindowLength{2000};

// How a changed file's name reads: a ransomware-style extension, a user
// document, or anything else.
enum class ExtensionClass : std::uint8_t { Document = 0, RansomwareExtension = 1, Other = 2 };

// One change in a window.
struct VelocityEvent {
  std::filesystem::path path;
  std::chrono::steady_clock::time_point at;
  ExtensionClass extension_class = ExtensionClass::Other;
};

struct IoVelocityTracker {
  std::map<std::uint32_t, std::deque<VelocityEvent>> events;
  std::optional<std::chrono::steady_clock::time_point> recorded_at;
  std::uint64_t doc_write_threshold = kDocWriteThreshold;
  std::uint64_t ransom_ext_threshold = kRansomExtThreshold;
};

// What one change made of its window.
struct VelocityVerdict {
  bool fired = false;
  std::uint64_t distinct_doc_writes = 0;
  std::uint64_t ransom_ext_mutations = 0;
};

// Appends the change to the window of `pid` (at most 512 entries, the oldest
// dropped), drops the entries more than 2 seconds older than `event.at`, and
// counts the distinct documents and the ransomware-extension changes left.
// The window fires when either count is above its threshold.
VelocityVerdict record_velocity_change(IoVelocityTracker& tracker, std::uint32_t pid, VelocityEvent event);

}  // namespace velk::ransomware
