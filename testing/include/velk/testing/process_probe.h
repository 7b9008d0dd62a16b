// Looks at this machine's process table (/proc). This machine's build only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace velk::testing {

// Members of the process group that are still alive (zombies do not count:
// they wait only for a parent to collect them).
int live_group_members(pid_t pgid);

// The live processes (zombies left out) whose command line holds `text`.
std::vector<pid_t> live_processes_mentioning(std::string_view text);

// True when the process is gone, or only a zombie waiting for a parent that
// is not us.
bool process_gone(pid_t pid);

// The process's state letter in the process table ('R', 'S', 'T' when
// stopped, 'Z' ...), or '?' when it cannot be read.
char process_state(pid_t pid);

// The most memory the process has had resident at once (VmHWM), in bytes;
// nothing when it cannot be read.
std::optional<std::size_t> resident_peak_bytes(pid_t pid);

}  // namespace velk::testing
