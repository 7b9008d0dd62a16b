// The machine's IPv4 network configuration: its default routes and the
// addresses of its interfaces. Reads only.
//
// Windows: none (the callers run Get-NetRoute and Get-NetIPConfiguration).
// This machine: /proc/net/route and getifaddrs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk/platform/facility.h"

namespace velk::platform {

struct DefaultRoute {
  std::string interface_name;
  std::string gateway;  // dotted IPv4 ("0.0.0.0" for a route without one)
  std::uint32_t metric = 0;
  bool operator==(const DefaultRoute&) const = default;
};

struct InterfaceAddress {
  std::string interface_name;
  std::string address;  // dotted IPv4
  bool operator==(const InterfaceAddress&) const = default;
};

class NetworkConfig {
 public:
  virtual ~NetworkConfig() = default;
  // The IPv4 default routes through a gateway, lowest metric first (ties in
  // table order); none when the system gives no such reading.
  virtual std::optional<std::vector<DefaultRoute>> default_routes() const = 0;
  // Every IPv4 address of every interface, in the system's order.
  virtual std::optional<std::vector<InterfaceAddress>> ipv4_addresses() const = 0;
};

inline NetworkConfig& network_config() { return current<NetworkConfig>(); }

}  // namespace velk::platform
