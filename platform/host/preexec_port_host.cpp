// This machine has no filter manager: the port can never be reached.
#include "velk/platform/preexec_port.h"

namespace velk::platform {

namespace {

class HostPreExecPort final : public PreExecPort {
 public:
  Result<std::unique_ptr<PreExecConnection>> connect(std::u16string_view) override {
    return err("library missing: fltLib.dll is not available on this system");
  }
};

}  // namespace

template <>
PreExecPort& host_instance<PreExecPort>() {
  static HostPreExecPort port;
  return port;
}

}  // namespace velk::platform
