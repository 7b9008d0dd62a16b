// Process memory on Windows: not read yet; every open is refused.
#include "velk/platform/process_memory.h"

namespace velk::platform {
namespace {

class WinProcessMemory final : public ProcessMemory {
 public:
  Result<std::unique_ptr<ProcessMemoryReader>> open(std::uint32_t) const override {
    return err("Reading process memory is not available in this build.");
  }
};

}  // namespace

template <>
ProcessMemory& host_instance<ProcessMemory>() {
  static WinProcessMemory instance;
  return instance;
}

}  // namespace velk::platform
