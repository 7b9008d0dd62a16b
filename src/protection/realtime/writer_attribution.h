#pragma once
// Which process created a file the watcher saw, from the file-access events
// that carry a process (platform/file_access_events.h): the module's own
// ChangeAttribution. The events are read when the watcher ticks and again
// when a path is asked for and not yet known (an access is queued by the
// same system call that makes the change, so it is there by then).
//
// An event that names the path's maker for certain (a creation, a rename to
// it, a close after writing) names it whatever was known before; an open
// names the process only for a path not yet known (the first opener of a
// new file is its creator), and this process's own accesses (the checks)
// never count. At most kRecentWritersMax paths are kept, the oldest forgotten
// first. Without a source (none opened, or the system refused one) nothing
// is named and names_writers() says so.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "protection/realtime/realtime_watcher.h"
#include "velk/platform/file_access_events.h"

namespace velk {

inline constexpr std::size_t kRecentWritersMax = 4096;
inline constexpr std::size_t kAccessEventsPerRead = 4096;

// The bounded path → process map.
class RecentWriters {
 public:
  explicit RecentWriters(std::size_t capacity = kRecentWritersMax) : capacity_(capacity) {}
  void record(const std::filesystem::path& path, std::uint32_t pid, bool wrote);
  std::optional<std::uint32_t> find(const std::filesystem::path& path) const;
  std::size_t size() const { return pids_.size(); }
  void clear();

 private:
  std::size_t capacity_;
  std::unordered_map<std::string, std::uint32_t> pids_;
  std::deque<std::string> order_;  // oldest first
};

class WriterAttribution final : public ChangeAttribution {
 public:
  // Opens the platform's source for `roots` added to those of the watchers
  // still running (a refusal leaves none, kept in last_error()); only
  // accesses below the roots are kept. The source closes, and what it named
  // is forgotten, when the last watcher ends.
  void begin(const std::vector<std::filesystem::path>& roots) override;
  void pump() override;
  void end() override;
  std::optional<std::uint32_t> process_of(const std::filesystem::path& path) override;
  bool names_writers() const override;
  std::string last_error() const;

 private:
  void drain_locked();

  mutable std::mutex mu_;
  std::unique_ptr<platform::FileAccessStream> stream_;
  std::vector<std::filesystem::path> roots_;
  RecentWriters writers_;
  std::string last_error_;
  std::size_t users_ = 0;  // watchers between begin() and end()
};

}  // namespace velk
