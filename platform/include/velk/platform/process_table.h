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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velk/platform/facility.h"
#include "velk/platform/process_launcher.h"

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

// One process held open by its id, so that the id cannot name another
// process while it is held: checks are made against the process and the
// kill then reaches that same process. Windows: an open process handle
// (an id is not reused while a handle to it is open), with which taskkill.exe
// /PID id /F is run through the launcher. This machine: a pidfd, through
// which SIGKILL is sent.
class HeldProcess {
 public:
  virtual ~HeldProcess() = default;
  // Forcibly ends the held process, waiting up to a few seconds for it to be
  // gone. The answer is a run record: start_error when the kill could not be
  // attempted (the process could not be opened), else exit code 0 when it was
  // ended and non-zero with the reason on standard error.
  virtual LaunchOutcome terminate() = 0;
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
  // Opens the process with this id for a later terminate; taken before any
  // check of the process. Never null: a process that cannot be opened gives
  // a hold whose terminate reports why.
  virtual std::unique_ptr<HeldProcess> hold(std::uint32_t pid) const = 0;
  // A start_time of this table as whole seconds since the Unix epoch, when it
  // can be told.
  virtual std::optional<std::int64_t> start_time_unix_seconds(std::uint64_t start_time) const = 0;
};

inline ProcessTable& process_table() { return current<ProcessTable>(); }

}  // namespace velk::platform
