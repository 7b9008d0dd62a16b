// The processes of this machine: whether one is running, one looked up by its
// id, and a snapshot of all of them.
//
// Windows: OpenProcess for limited query and a look at whether the process
// has ended; a Toolhelp snapshot for the list, QueryFullProcessImageNameW,
// GetProcessTimes, the token's user and the command line through
// NtQueryInformationProcess. This machine: /proc/<id>; a process that has
// ended and waits only to be collected by its parent (a zombie) is not
// running and is left out of snapshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk/platform/facility.h"

namespace velk::platform {

// One process as the table saw it. Fields the system would not tell (another
// user's process, a process that ended while it was read) are absent, never a
// failure of the whole look-up.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  // When the process started, in the system's own units (100 ns since 1601 on
  // Windows, clock ticks since boot here). Only compared for one id: a reused
  // id has another start time.
  std::optional<std::uint64_t> start_time;
  // The owning user's security identifier as text ("S-1-5-21-…" on Windows,
  // "S-1-22-1-<uid>" here, as the process identity reports it).
  std::optional<std::string> owner;
  // The image's file name ("notepad.exe"); never empty.
  std::string name;
  // Full path of the image, when it may be read.
  std::optional<std::string> image_path;
  // The command line split into arguments, the program first, when readable.
  std::optional<std::vector<std::string>> arguments;

  bool operator==(const ProcessEntry&) const = default;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Whether a process with this id is running right now. Id 0 never is.
  // A process that exists but may not be examined counts as running.
  virtual bool is_running(std::uint32_t pid) const = 0;
  // The running process with this id; nothing when there is none (or it has
  // ended).
  virtual std::optional<ProcessEntry> look_up(std::uint32_t pid) const = 0;
  // Every running process, in ascending id order.
  virtual std::vector<ProcessEntry> snapshot() const = 0;
};

inline ProcessTable& process_table() { return current<ProcessTable>(); }

}  // namespace velk::platform
