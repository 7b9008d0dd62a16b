// The processes of this machine, looked up by their id.
//
// Windows: OpenProcess for limited query and a look at whether the process
// has ended. This machine: /proc/<id>; a process that has ended and waits
// only to be collected by its parent (a zombie) is not running.
#pragma once

#include <cstdint>

#include "velk/platform/facility.h"

namespace velk::platform {

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Whether a process with this id is running right now. Id 0 never is.
  // A process that exists but may not be examined counts as running.
  virtual bool is_running(std::uint32_t pid) const = 0;
};

inline ProcessTable& process_table() { return current<ProcessTable>(); }

}  // namespace velk::platform
