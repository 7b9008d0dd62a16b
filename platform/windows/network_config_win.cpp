// Windows gives no native network reading here: the callers run
// Get-NetRoute, Get-NetIPConfiguration, Get-NetAdapter and Resolve-DnsName
// through PowerShell. The programs are ping.exe and tracert.exe of the
// System32 folder.
#include "velk/platform/network_config.h"

namespace velk::platform {
namespace {

class WinNetworkConfig final : public NetworkConfig {
 public:
  std::optional<std::vector<DefaultRoute>> default_routes() const override { return std::nullopt; }
  std::optional<std::vector<InterfaceAddress>> ipv4_addresses() const override { return std::nullopt; }
  std::optional<std::vector<IpConfiguration>> ip_configurations() const override { return std::nullopt; }
  std::optional<std::vector<std::string>> dns_search_domains() const override { return std::nullopt; }
  std::optional<std::vector<WirelessAdapter>> wireless_adapters() const override { return std::nullopt; }
  std::optional<Result<std::string>> lookup_ipv4(const std::string&, std::chrono::milliseconds) const override {
    return std::nullopt;
  }
  std::optional<ToolRun> tool_run(NetworkTool tool, std::string_view host) const override {
    return windows_tool_run(tool, host);
  }
};

}  // namespace

template <>
NetworkConfig& host_instance<NetworkConfig>() {
  static WinNetworkConfig instance;
  return instance;
}

}  // namespace velk::platform
