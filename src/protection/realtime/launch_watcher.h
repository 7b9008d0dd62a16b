#pragma once
// The launch watcher: every 200 ms it compares the process list with the
// processes it already knows and checks, for each new one, its image and the
// files named on its command line that lie inside the watched folders.
// Detections go to the realtime scan core with the process id and the
// command line ("exec-launch"). It never blocks or delays a launch.
//
// A process is known by its id and its start time, so an id the system
// hands out again is a new process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protection/realtime/realtime_state.h"
#include "velk/platform/process_table.h"

namespace velk {

inline constexpr std::size_t kKnownProcessesMax = 20000;
inline constexpr std::chrono::milliseconds kLaunchPassEvery{200};

// A new process and what it gives to check.
struct LaunchRecord {
  std::uint32_t pid = 0;
  std::vector<std::filesystem::path> candidates;
  bool no_candidates = true;
  std::string command_line;
};

// The arguments joined with single spaces.
std::string launch_command_line(const std::vector<std::string>& arguments);

// True when the path's folder key starts with a system program folder
// ("c:\windows\", "c:\program files\", "c:\program files (x86)\").
bool under_system_program_folder(const std::filesystem::path& path);

// The check of one candidate file: nothing for a file that is passed over.
std::optional<RealtimeCheckOutcome> check_launch_candidate(const std::filesystem::path& path);

class LaunchWatcher {
 public:
  LaunchWatcher(std::vector<std::filesystem::path> watched, std::shared_ptr<SharedRealtimeState> state);
  // The first snapshot: every process running now is known.
  void prime();
  // One pass over a new snapshot.
  void pass();
  std::size_t known_size() const { return known_.size(); }

 private:
  using Identity = std::pair<std::uint32_t, std::optional<std::uint64_t>>;
  bool inside_watched(const std::filesystem::path& path) const;
  std::vector<std::filesystem::path> candidates_of(const platform::ProcessEntry& entry) const;
  void remember(const platform::ProcessEntry& entry);

  std::vector<std::filesystem::path> watched_;
  std::shared_ptr<SharedRealtimeState> state_;
  std::set<Identity> known_;
  std::uint32_t self_ = 0;
};

// The body: primes, signals ready, then a pass every 200 ms until the stop
// flag is raised. With no watched folders it only waits for the flag.
void run_launch_watcher(std::vector<std::filesystem::path> watched, std::shared_ptr<RealtimeStopFlag> stop,
                        std::shared_ptr<SharedRealtimeState> state, std::function<void()> ready);

}  // namespace velk
