// The system probe on Windows: none is built, and the answer says so.
#include "velk/platform/system_probe.h"

namespace velk::platform {
namespace {

class WinSystemProbe final : public SystemProbe {
 public:
  std::optional<std::string> unavailable_reason() const override {
    return std::string("the system probe is not built for Windows");
  }
  std::vector<LoadedKernelModule> kernel_modules() const override { return {}; }
  std::vector<std::uint32_t> process_ids() const override { return {}; }
};

}  // namespace

template <>
SystemProbe& host_instance<SystemProbe>() {
  static WinSystemProbe instance;
  return instance;
}

}  // namespace velk::platform
