// Starting an outside program with captured output and a time-out.
//
// Every started program runs in its own process group (its own job object on
// Windows). Whatever the program leaves running is stopped with it: on a
// time-out, when it ends, and when this process exits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velk/platform/facility.h"

namespace velk::platform {

// Changes to the environment a program starts with, applied to a copy of
// this process's environment: the names in `remove` go first, then each
// pair of `set` is set (a later pair for the same name wins). Names are
// compared as the system compares them (case-insensitively on Windows).
// This process's own environment never changes.
struct EnvironmentChanges {
  std::vector<std::string> remove;
  std::vector<std::pair<std::string, std::string>> set;
  bool empty() const { return remove.empty() && set.empty(); }
};

// `entries` ("NAME=value") with `changes` applied, in their order; entries
// without "=" (and, where `case_insensitive`, names that differ only in
// case from a changed one) are matched by their whole name. Windows sorts
// the result for its environment block (see sorted_environment_block).
std::vector<std::string> apply_environment_changes(std::vector<std::string> entries, const EnvironmentChanges& changes,
                                                   bool case_insensitive);

// The entries as Windows wants its Unicode environment block: sorted by
// name, case-insensitively (upper-case ordinal), each followed by NUL and
// the whole by one more NUL. UTF-8 here; the Windows side converts it.
std::string sorted_environment_block(std::vector<std::string> entries);

// Overwrites every entry's bytes with zeros and empties the list (for the
// copies of an environment that may carry a secret).
void wipe_environment_entries(std::vector<std::string>& entries) noexcept;

struct LaunchRequest {
  std::string program;  // full path, used exactly as given; no search
  std::vector<std::string> args;
  std::uint64_t timeout_secs = 0;
  // When set, the program reads this text on its standard input, which then
  // ends; otherwise it shares this process's standard input.
  std::optional<std::string> stdin_text;
  // Changes to the environment the program starts with; none keeps this
  // process's environment. Values may be secrets: implementations wipe the
  // copies they make once the program has started.
  EnvironmentChanges environment{};
};

struct LaunchOutcome {
  // Set when the program could not be started: the system's message followed
  // by " (os error N)". Nothing else is meaningful then.
  std::optional<std::string> start_error;
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The exit code as the system reports it (a signal number N gives 128 + N).
  std::int32_t exit_code = -1;
  // True when the time-out ran out (or the wait failed) and the program was stopped.
  bool timed_out = false;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Starts `program`, feeds it `stdin_text` when the request has one, drains
  // standard output and standard error while it runs, checks every 50 ms whether it has ended and stops its whole process
  // group once `timeout_secs` whole seconds have passed. Without `stdin_text` standard
  // input, and always the environment and the working folder, are this process's. Blocks until the
  // run is over; callable from many threads at once.
  virtual LaunchOutcome run(const LaunchRequest& request) = 0;

  // Starts `program` with `args` and lets it go: a new session (Windows: a
  // detached process that breaks away from this process's job), its three
  // standard handles on the null device, outside the groups this launcher
  // stops at exit, and not waited for. Nothing on success, else the
  // system's message followed by " (os error N)".
  virtual std::optional<std::string> start_detached(const std::string& program,
                                                    const std::vector<std::string>& args) = 0;

  // The Windows folder as Windows text ("C:\Windows"), from the system itself,
  // never from the environment.
  virtual std::string windows_directory() const = 0;
};

template <>
ProcessLauncher& host_instance<ProcessLauncher>();

inline ProcessLauncher& process_launcher() { return current<ProcessLauncher>(); }

// Stops every process group that a launcher run started and that has not been
// reaped yet. Async-signal-safe, so a crash handler may call it; it also runs
// at normal process exit.
void stop_all_launched_processes() noexcept;

}  // namespace velk::platform
