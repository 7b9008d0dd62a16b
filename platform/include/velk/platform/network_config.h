// The machine's IPv4 network configuration: its default routes, the
// addresses and configurations of its interfaces, its wireless adapters, a
// bounded name lookup, and the network programs with their argument vectors.
// Reads only; nothing here changes a setting.
//
// Windows: no readings (the callers run Get-NetRoute, Get-NetIPConfiguration,
// Get-NetAdapter and Resolve-DnsName); the programs are ping.exe and
// tracert.exe of the System32 folder.
// This machine: /proc/net/route, getifaddrs, /sys/class/net,
// /etc/resolv.conf, getaddrinfo; /usr/bin/ping and /usr/bin/traceroute.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/result.h"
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

// One interface's IP configuration.
struct IpConfiguration {
  std::string interface_name;
  std::uint32_t index = 0;
  bool up = false;
  std::optional<std::string> ipv4_gateway;  // dotted IPv4 of its default route
  std::vector<std::string> dns_servers;
  bool operator==(const IpConfiguration&) const = default;
};

struct WirelessAdapter {
  std::string name;
  std::string description;  // the driver's name here
  std::string link_speed;   // "866 Mbps"; empty when the system gives none
  bool up = false;
  bool operator==(const WirelessAdapter&) const = default;
};

// The network programs a caller may run.
enum class NetworkTool {
  Ping,          // four echo requests
  Trace,         // the route, numeric, at most 20 hops
  Reachability,  // two echo requests, whose average reply time is read
};

// One program run: the program and its arguments, each passed as one
// argument, never through a shell; `shown` is the command line as the
// technician reads it.
struct ToolRun {
  std::string program;  // a full path, or a file name of the System32 folder
  bool in_system32 = false;
  std::vector<std::string> args;
  std::string shown;
  bool operator==(const ToolRun&) const = default;
};

// The argument vectors of both builds, shared by the implementations and
// their tests. The host is always the last argument; where the program
// takes it, "--" stands before it. Nothing for a tool the build does not run
// (Reachability on Windows, which sends its echo requests from PowerShell).
std::optional<ToolRun> windows_tool_run(NetworkTool tool, std::string_view host);
std::optional<ToolRun> host_tool_run(NetworkTool tool, std::string_view host);

// The failure text of a name lookup that ran out of time.
inline constexpr std::string_view kLookupTimedOut = "name lookup timed out";

class NetworkConfig {
 public:
  virtual ~NetworkConfig() = default;
  // The IPv4 default routes through a gateway, lowest metric first (ties in
  // table order); none when the system gives no such reading.
  virtual std::optional<std::vector<DefaultRoute>> default_routes() const = 0;
  // Every IPv4 address of every interface, in the system's order.
  virtual std::optional<std::vector<InterfaceAddress>> ipv4_addresses() const = 0;
  // One configuration per interface, in index order; none when the system
  // gives no such reading.
  virtual std::optional<std::vector<IpConfiguration>> ip_configurations() const = 0;
  // The resolver's search domains; none when the system gives no reading.
  virtual std::optional<std::vector<std::string>> dns_search_domains() const = 0;
  // The wireless adapters; none when the system gives no such reading.
  virtual std::optional<std::vector<WirelessAdapter>> wireless_adapters() const = 0;
  // The first IPv4 address (A record) of `name`, or a failure text
  // (kLookupTimedOut when `timeout` passed first; the lookup is then
  // abandoned). None when the system gives no lookup of its own.
  virtual std::optional<Result<std::string>> lookup_ipv4(const std::string& name,
                                                         std::chrono::milliseconds timeout) const = 0;
  // The program run of `tool` for `host` on this build.
  virtual std::optional<ToolRun> tool_run(NetworkTool tool, std::string_view host) const = 0;
};

inline NetworkConfig& network_config() { return current<NetworkConfig>(); }

}  // namespace velk::platform
