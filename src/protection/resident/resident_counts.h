#pragma once
// resident-counts.json: the distinct files the resident found harmful and
// quarantined, kept across restarts and shared by every process that counts,
// under the lock folder resident-counts.lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk {

inline constexpr const char* kCountsFileName = "resident-counts.json";
inline constexpr const char* kCountsLockName = "resident-counts.lock";

// Two sets of hit keys, each sorted in ascending byte order without repeats.
struct MachineCounts {
  std::vector<std::string> hits;
  std::vector<std::string> quarantined;
  bool operator==(const MachineCounts&) const = default;
};

// What a hit key is built from: the size and the last-modified time of a
// regular file (links followed). All zero when the metadata cannot be read,
// the path is not a regular file, or (for the time) it lies before 1970.
struct FileIdentity {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  bool empty() const { return size == 0 && mtime_ns == 0; }
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity file_identity(const std::filesystem::path& path);

// The path as the keys write it: invalid UTF-8 as U+FFFD, "\" as "/", and a
// leading "/private/tmp" as "/tmp".
std::string counts_path_text(const std::filesystem::path& path);

// "<normalised path>\n<size>\n<mtime ns>".
std::string counts_key(const std::filesystem::path& path, const FileIdentity& identity);

// A held counters lock: the lock folder, with a random owner token inside
// that only its holder knows.
struct CountsLock {
  std::filesystem::path runtime_dir;
  std::string token;
  std::filesystem::path folder() const { return runtime_dir / kCountsLockName; }
};

// Takes the lock: up to 40 attempts 25 ms apart. A lock folder more than 3
// seconds old (and not from the future) is taken over at once; only the very
// lock that was examined is removed. Nothing after the last attempt.
std::optional<CountsLock> acquire_counts_lock(const std::filesystem::path& runtime_dir);

// Removes the lock folder when it is still this holder's; failures ignored.
void release_counts_lock(const CountsLock& lock);

// Whether the lock folder in place is still this holder's.
bool counts_lock_held(const CountsLock& lock);

// Both sets, empty when the file is missing, unreadable or malformed.
MachineCounts read_machine_counts(const std::filesystem::path& runtime_dir);

// Writes the counters (compact JSON, sets sorted) over resident-counts.json.
// The new file is staged inside the lock folder, so the rename into place
// succeeds only while the lock is still the caller's: a holder that lost its
// lock to a take-over writes nothing. The error text says what failed.
Status write_machine_counts(const CountsLock& lock, const MachineCounts& counts);

// Counts the file's current version as a hit; true when it was not counted
// before. False, with nothing written, for an empty identity or when the
// lock cannot be taken.
bool count_hit(const std::filesystem::path& runtime_dir, const std::filesystem::path& path);

// count_hit, telling a version counted before (Known) from one that was
// not counted at all (empty identity, lock not obtained).
enum class CountOutcome { New, Known, NotCounted };
CountOutcome count_hit_outcome(const std::filesystem::path& runtime_dir, const std::filesystem::path& path);

// Counts a quarantine of the path (found through its hit keys when the file
// has been moved away); true when it was not counted before.
bool count_quarantine(const std::filesystem::path& runtime_dir, const std::filesystem::path& path);

// Empties both sets.
void reset_machine_counts(const std::filesystem::path& runtime_dir);

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::MachineCounts> {
  using R = velk::MachineCounts;
  static constexpr std::string_view name = "MachineCounts";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("hits", &R::hits), field("quarantined", &R::quarantined)};
};
