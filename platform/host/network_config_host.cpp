// This machine's IPv4 configuration: the kernel's route table, the interface
// addresses of getifaddrs, the interfaces and wireless adapters of
// /sys/class/net, the resolver's /etc/resolv.conf and a bounded getaddrinfo.
#include "network_config_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "system_tables.h"
#include "timed_lookup.h"
#include "velk/base/text.h"
#include "velk/platform/machine_text.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// Each query reads its source afresh and keeps no result, so two calls can see different states of
// the machine. The file readers build their paths below root_, while the address list, the name
// lookup and the tool run ask the live system whatever the root is. interfaces() supplies the
// folders from which both the IP configurations and the wireless adapters are built. A source that
// cannot be read mostly shows up as an empty list or string rather than as nullopt.
constexpr std::size_t kSmallFile = 4096;
constexpr std::size_t kResolvConfCap = 64 * 1024;

// An unreadable attribute and an empty one both come back as an empty string, so callers cannot
// tell them apart.
std::string value_of(const fs::path& p) {
  const auto t = host::read_proc_file(p.string(), kSmallFile);
  return t ? text::sysfs_value(*t) : std::string();
}

class HostNetworkConfig final : public NetworkConfig {
 public:
  explicit HostNetworkConfig(fs::path root) : root_(std::move(root)) {}

  std::optional<std::vector<DefaultRoute>> default_routes() const override {
    // The path has no leading slash because appending an absolute path would discard root_.
    const auto table = host::read_proc_file((root_ / "proc/net/route").string(), 1 << 20);
    if (!table) return std::vector<DefaultRoute>{};
    return text::default_routes_from(*table);
  }

  std::optional<std::vector<InterfaceAddress>> ipv4_addresses() const override {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // An interface can be listed without an address, so the null test must come before sa_family
      // is read. An interface with two IPv4 addresses gives two entries.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) continue;
      char buf[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) continue;
      out.push_back(InterfaceAddress{utf8_lossy(a->ifa_name), buf});
    }
    ::freeifaddrs(list);
    return out;
  }

  std::optional<std::vector<IpConfiguration>> ip_configurations() const override {
    const std::vector<DefaultRoute> routes = default_routes().value_or(std::vector<DefaultRoute>{});
    const std::vector<std::string> servers = text::resolv_conf_servers(resolv_conf());
    std::vector<IpConfiguration> out;
    for (const fs::path& dir : interfaces()) {
      IpConfiguration c;
      c.interface_name = utf8_lossy(dir.filename().string());
      const std::string index = value_of(dir / "ifindex");
      // Text that does not start with a number, including the empty text of a missing file, leaves
      // c.index at its initial value.
      std::from_chars(index.data(), index.data() + index.size(), c.index);
      c.up = text::interface_is_up(value_of(dir / "operstate"), value_of(dir / "flags"));
      // The routes come lowest metric first: the first of this interface.
      for (const DefaultRoute& r : routes) {
        if (r.interface_name == c.interface_name) {
          c.ipv4_gateway = r.gateway;
          break;
        }
      }
      // resolv.conf is not divided by interface, so each configuration gets the same servers.
      c.dns_servers = servers;
      out.push_back(std::move(c));
    }
    // Interfaces with equal indexes keep the name order that interfaces() gave them.
    std::stable_sort(out.begin(), out.end(),
                     [](const IpConfiguration& a, const IpConfiguration& b) { return a.index < b.index; });
    return out;
  }

  std::optional<std::vector<std::string>> dns_search_domains() const override {
    return text::resolv_conf_search(resolv_conf());
  }

  std::optional<std::vector<WirelessAdapter>> wireless_adapters() const override {
    std::vector<WirelessAdapter> out;
    for (const fs::path& dir : interfaces()) {
      std::error_code ec;
      // Either entry marks the adapter as wireless; a check that fails counts as absent.
      if (!fs::exists(dir / "wireless", ec) && !fs::exists(dir / "phy80211", ec)) continue;
      WirelessAdapter a;
      a.name = utf8_lossy(dir.filename().string());
      std::error_code link_ec;
      const fs::path driver = fs::read_symlink(dir / "device/driver", link_ec);
      // The driver's name is the last part of the link's target: "../../bus/pci/drivers/abc" gives
      // "abc". Without a readable link the description stays as it was initialised.
      if (!link_ec) a.description = utf8_lossy(driver.filename().string());
      a.up = text::interface_is_up(value_of(dir / "operstate"), value_of(dir / "flags"));
      a.link_speed = text::link_speed_text(value_of(dir / "speed"));
      out.push_back(std::move(a));
    }
    return out;
  }

  std::optional<Result<std::string>> lookup_ipv4(const std::string& name,
                                                 std::chrono::milliseconds timeout) const override {
    auto found = host::timed_lookup(name, AF_INET, timeout);
    if (!found) return Result<std::string>(err(found.error()));
    // Only the first address is reported; front() relies on a successful lookup holding at least
    // one.
    return Result<std::string>(host::address_text(found->front()));
  }

  std::optional<ToolRun> tool_run(NetworkTool tool, std::string_view host) const override {
    return host_tool_run(tool, host);
  }

 private:
  std::string resolv_conf() const {
    return host::read_proc_file((root_ / "etc/resolv.conf").string(), kResolvConfCap).value_or("");
  }

  // The interface folders of /sys/class/net, by name.
  std::vector<fs::path> interfaces() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // An error while opening or advancing ends the loop, and the folders found so far are kept.
    for (fs::directory_iterator it(root_ / "sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path());
    }
    // Directory iteration has no specified order, so sorting makes the results repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

}  // namespace

std::unique_ptr<NetworkConfig> host::network_config_at(fs::path root) {
  return std::make_unique<HostNetworkConfig>(std::move(root));
}

template <>
NetworkConfig& host_instance<NetworkConfig>() {
  static HostNetworkConfig instance{"/"};
  return instance;
}

}  // namespace velk::platform
