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

}  // namespace velk::ransomware
