// Network configuration double: scripted routes, addresses, configurations,
// adapters and lookups, none until set (as on Windows); the programs are
// the Windows ones unless `host_tools` is set. Every lookup is recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <velk/platform/network_config.h>

namespace velk::platform::testing {

struct FakeNetworkConfig : NetworkConfig {
  std::optional<std::vector<DefaultRoute>> routes;
  std::optional<std::vector<InterfaceAddress>> addresses;
  std::optional<std::vector<IpConfiguration>> configurations;
  std::optional<std::vector<std::string>> search_domains;
  std::optional<std::vector<WirelessAdapter>> wireless;
  // Lookups answer from this table when it is set: the address, or
  // kLookupTimedOut / "not found" for a name without one.
  std::optional<std::map<std::string, Result<std::string>>> lookups;
  bool host_tools = false;

  std::optional<std::vector<DefaultRoute>> default_routes() const override { return routes; }
  std::optional<std::vector<InterfaceAddress>> ipv4_addresses() const override { return addresses; }
  std::optional<std::vector<IpConfiguration>> ip_configurations() const override { return configurations; }
  std::optional<std::vector<std::string>> dns_search_domains() const override { return search_domains; }
  std::optional<std::vector<WirelessAdapter>> wireless_adapters() const override { return wireless; }
  std::optional<Result<std::string>> lookup_ipv4(const std::string& name, std::chrono::milliseconds) const override {
    {
      std::lock_guard g(mu_);
      looked_up_.push_back(name);
    }
    if (!lookups) return std::nullopt;
    auto it = lookups->find(name);
    if (it == lookups->end()) return Result<std::string>(err(std::string("not found")));
    return it->second;
  }
  std::optional<ToolRun> tool_run(NetworkTool tool, std::string_view host) const override {
    return host_tools ? host_tool_run(tool, host) : windows_tool_run(tool, host);
  }
  std::vector<std::string> looked_up() const {
    std::lock_guard g(mu_);
    return looked_up_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> looked_up_;
};

}  // namespace velk::platform::testing
