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
#include <string_view>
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

  // The held process as the table sees it now; nothing when it has ended or
  // could not be opened. An entry read under the hold is the held process's
  // own, never that of a later process given the same id.
  virtual std::optional<ProcessEntry> look_up() const { return std::nullopt; }
  // Whether the held process has ended (or could never be opened).
  virtual bool ended() const { return true; }
  // Stops, continues or forcibly ends (without waiting) the held process.
  // Nothing on success, else the system's text of the refusal. This machine:
  // SIGSTOP, SIGCONT and SIGKILL through the pidfd. Windows answers that it
  // is not built there.
  virtual std::optional<std::string> suspend() { return std::string(kHeldSignalsNotBuilt); }
  virtual std::optional<std::string> resume() { return std::string(kHeldSignalsNotBuilt); }
  virtual std::optional<std::string> kill() { return std::string(kHeldSignalsNotBuilt); }

  static constexpr std::string_view kHeldSignalsNotBuilt = "process signals are not built for this platform";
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
  // The parent id of a running process; nothing when it is not running.
  virtual std::optional<std::uint32_t> parent_id(std::uint32_t pid) const {
    const auto entry = look_up(pid);
    if (!entry) return std::nullopt;
    return entry->parent_pid;
  }
  // The running processes whose parent id is pid, in ascending id order.
  // Id 0 has no children.
  virtual std::vector<std::uint32_t> children(std::uint32_t pid) const {
    std::vector<std::uint32_t> out;
    if (pid == 0) return out;
    for (const ProcessEntry& e : snapshot()) {
      if (e.parent_pid == pid && e.pid != pid) out.push_back(e.pid);
    }
    return out;
  }
  // A start_time of this table as whole seconds since the Unix epoch, when it
  // can be told.
  virtual std::optional<std::int64_t> start_time_unix_seconds(std::uint64_t start_time) const = 0;
};

inline ProcessTable& process_table() { return current<ProcessTable>(); }

}  // namespace velk::platform
