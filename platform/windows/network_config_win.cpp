// Windows gives no native network reading here: the callers run
// Get-NetRoute and Get-NetIPConfiguration through PowerShell.
#include "velk/platform/network_config.h"

namespace velk::platform {
namespace {

class WinNetworkConfig final : public NetworkConfig {
 public:
  std::optional<std::vector<DefaultRoute>> default_routes() const override { return std::nullopt; }
  std::optional<std::vector<InterfaceAddress>> ipv4_addresses() const override { return std::nullopt; }
};

}  // namespace

template <>
NetworkConfig& host_instance<NetworkConfig>() {
  static WinNetworkConfig instance;
  return instance;
}

}  // namespace velk::platform
