// Network configuration double: scripted routes and addresses, none until set.
#pragma once

#include <velk/platform/network_config.h>

namespace velk::platform::testing {

struct FakeNetworkConfig : NetworkConfig {
  std::optional<std::vector<DefaultRoute>> routes;
  std::optional<std::vector<InterfaceAddress>> addresses;

  std::optional<std::vector<DefaultRoute>> default_routes() const override { return routes; }
  std::optional<std::vector<InterfaceAddress>> ipv4_addresses() const override { return addresses; }
};

}  // namespace velk::platform::testing
