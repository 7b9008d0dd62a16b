// What the integrity engine reads of the running system: the loaded kernel
// modules and the ids of the running processes.
//
// This machine: the modules of /proc/modules (name and size), each with the
// text of /sys/module/<name>/srcversion as its checksum (empty when the
// module has none); no /proc/modules means no modules. Process ids are the
// numeric entries of /proc.
// Windows: no probe is built; unavailable_reason() says so and both lists
// are empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk/platform/facility.h"

namespace velk::platform {

struct LoadedKernelModule {
  std::string name;
  std::uint64_t size = 0;
  std::string checksum;
  bool operator==(const LoadedKernelModule&) const = default;
};

class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  // Why this system cannot be probed; nothing when it can.
  virtual std::optional<std::string> unavailable_reason() const = 0;
  // The loaded kernel modules, in the order the system lists them.
  virtual std::vector<LoadedKernelModule> kernel_modules() const = 0;
  // The ids of the running processes, ascending.
  virtual std::vector<std::uint32_t> process_ids() const = 0;
};

inline SystemProbe& system_probe() { return current<SystemProbe>(); }

}  // namespace velk::platform
