// This machine's IPv4 configuration: the kernel's route table and the
// interface addresses of getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "system_tables.h"
#include "velk/base/text.h"
#include "velk/platform/machine_text.h"
#include "velk/platform/network_config.h"

namespace velk::platform {
namespace {

class HostNetworkConfig final : public NetworkConfig {
 public:
  std::optional<std::vector<DefaultRoute>> default_routes() const override {
    const auto table = host::read_proc_file("/proc/net/route", 1 << 20);
    if (!table) return std::vector<DefaultRoute>{};
    return text::default_routes_from(*table);
  }

  std::optional<std::vector<InterfaceAddress>> ipv4_addresses() const override {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) continue;
      char buf[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) continue;
      out.push_back(InterfaceAddress{utf8_lossy(a->ifa_name), buf});
    }
    ::freeifaddrs(list);
    return out;
  }
};

}  // namespace

template <>
NetworkConfig& host_instance<NetworkConfig>() {
  static HostNetworkConfig instance;
  return instance;
}

}  // namespace velk::platform
