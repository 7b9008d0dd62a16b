// System probe double: chosen modules, process ids and availability.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <velk/platform/system_probe.h>

namespace velk::platform::testing {

// Hands back copies of its public fields with no lock, so set them before another thread asks. The
// answers are independent: setting unavailable does not empty the module or process lists.
class FakeSystemProbe : public SystemProbe {
 public:
  std::optional<std::string> unavailable;
  std::vector<LoadedKernelModule> modules;
  std::vector<std::uint32_t> pids;

  std::optional<std::string> unavailable_reason() const override { return unavailable; }
  std::vector<LoadedKernelModule> kernel_modules() const override { return modules; }
  std::vector<std::uint32_t> process_ids() const override { return pids; }
};

}  // namespace velk::platform::testing
