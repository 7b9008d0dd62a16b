// The network configuration of this machine: the resolver and sysfs
// readers, a fixture tree read as interfaces and wireless adapters, the
// programs' argument vectors, the bounded lookup, and the connect-only probe
// of the TCP client against loopback listeners.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "network_config_host.h"
#include "velk/platform/machine_text.h"
#include "velk/platform/network_config.h"
#include "velk/platform/tcp_client.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(NetworkText, ResolverServersAndSearchDomains) {
  // The text mixes what hand-written files hold: comment lines, indentation, a tab as separator, a
  // comment after the value, and a nameserver line without an address, which must add nothing.
  const std::string conf =
      "# written by hand\nnameserver 10.0.0.1\n  nameserver\t::1  # local\nnameserver\n"
      "search one.example two.example\noptions ndots:1\n";
  EXPECT_EQ(text::resolv_conf_servers(conf), (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_EQ(text::resolv_conf_search(conf), (std::vector<std::string>{"one.example", "two.example"}));
  // The last of "search" and "domain" wins; "domain" names one.
  EXPECT_EQ(text::resolv_conf_search(conf + "domain corp.example extra\n"), (std::vector<std::string>{"corp.example"}));
  EXPECT_TRUE(text::resolv_conf_search("nameserver 1.1.1.1\n").empty());
  // A semicolon starts a comment just as # does.
  EXPECT_TRUE(text::resolv_conf_servers(";nameserver 1.1.1.1\n").empty());
}

TEST(NetworkText, UpStateAndLinkSpeed) {
  // The first text is the operating state, the second the interface flags. A clear "up" or "down"
  // decides alone: the next line has the same flags and the opposite answer.
  EXPECT_TRUE(text::interface_is_up("up\n", "0x1003\n"));
  EXPECT_FALSE(text::interface_is_up("down\n", "0x1003\n"));
  // For "unknown" the lowest flag bit decides: 0x9 has it, 0x1002 does not. Flags that are not a
  // number count as down.
  EXPECT_TRUE(text::interface_is_up("unknown\n", "0x9\n"));  // the loopback
  EXPECT_FALSE(text::interface_is_up("unknown\n", "0x1002\n"));
  EXPECT_FALSE(text::interface_is_up("unknown", "zz"));
  EXPECT_EQ(text::link_speed_text("1000\n"), "1000 Mbps");
  // Drivers report -1 when the speed is not known; the text is then empty rather than "-1 Mbps".
  EXPECT_EQ(text::link_speed_text("-1\n"), "");
  EXPECT_EQ(text::link_speed_text(""), "");
}

TEST(NetworkTools, ArgumentVectorsPutTheHostLastAfterTheOptions) {
  // The "--" ends the options, so a host that begins with a dash cannot be read as one. It is in
  // the arguments but left out of the text for display.
  EXPECT_EQ(*host_tool_run(NetworkTool::Ping, "h"),
            (ToolRun{"/usr/bin/ping", false, {"-c", "4", "-W", "3", "--", "h"}, "ping -c 4 -W 3 h"}));
  EXPECT_EQ(*host_tool_run(NetworkTool::Trace, "h"),
            (ToolRun{"/usr/bin/traceroute", false, {"-n", "-m", "20", "-w", "2", "--", "h"}, "traceroute -n -m 20 -w 2 h"}));
  EXPECT_EQ(host_tool_run(NetworkTool::Reachability, "h")->args, (std::vector<std::string>{"-c", "2", "-W", "3", "--", "h"}));
  // tracert gets no "--", and its waiting time is in milliseconds: 2000 here against 2 seconds for
  // traceroute.
  EXPECT_EQ(*windows_tool_run(NetworkTool::Trace, "h"),
            (ToolRun{"tracert.exe", true, {"-d", "-h", "20", "-w", "2000", "h"}, "tracert -d -h 20 -w 2000 h"}));
  // There is no such run for Windows, so a caller must check the result before using it.
  EXPECT_FALSE(windows_tool_run(NetworkTool::Reachability, "h"));
}

TEST(NetworkConfigHost, FixtureTreeInIndexOrderWithGatewaysAndWireless) {
  velk::testing::TempDir root;
  const fs::path net = root.path() / "sys/class/net";
  // An ASSERT inside this lambda leaves the lambda, not the test.
  const auto iface = [&](const std::string& name, const std::string& index, const std::string& state,
                         const std::string& flags) {
    ASSERT_TRUE(velk::testing::write_file(net / name / "ifindex", index + "\n"));
    ASSERT_TRUE(velk::testing::write_file(net / name / "operstate", state + "\n"));
    ASSERT_TRUE(velk::testing::write_file(net / name / "flags", flags + "\n"));
  };
  // The interfaces are written with indexes 3, 2, 1, so the order checked below has to come from
  // the ifindex files.
  iface("wlan0", "3", "up", "0x1003");
  iface("eth0", "2", "down", "0x1002");
  iface("lo", "1", "unknown", "0x9");
  ASSERT_TRUE(velk::testing::write_file(net / "wlan0/speed", "433\n"));
  // The wireless folder is what sets wlan0 apart from the other two interfaces.
  fs::create_directories(net / "wlan0/wireless");
  fs::create_directories(root.path() / "drivers/iwlwifi");
  fs::create_directories(net / "wlan0/device");
  // The driver's name is the last part of the link's target, here iwlwifi.
  fs::create_directory_symlink(root.path() / "drivers/iwlwifi", net / "wlan0/device/driver");
  ASSERT_TRUE(velk::testing::write_file(
      root.path() / "proc/net/route",
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
      "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"));
  ASSERT_TRUE(velk::testing::write_file(root.path() / "etc/resolv.conf", "nameserver 10.0.0.53\nsearch lan\n"));

  const auto config = host::network_config_at(root.path());
  const auto cs = config->ip_configurations();
  ASSERT_TRUE(cs);
  ASSERT_EQ(cs->size(), 3u);
  // "unknown" with 0x9 counts as up. No route names lo, so it has no gateway, while the name
  // servers belong to the machine and are repeated for the three interfaces.
  EXPECT_EQ((*cs)[0], (IpConfiguration{"lo", 1, true, std::nullopt, {"10.0.0.53"}}));
  // A gateway is reported even for an interface that is down.
  EXPECT_EQ((*cs)[1], (IpConfiguration{"eth0", 2, false, "192.168.1.1", {"10.0.0.53"}}));
  // 0100000A read from its last byte is 0A, 00, 00, 01, which is 10.0.0.1.
  EXPECT_EQ((*cs)[2], (IpConfiguration{"wlan0", 3, true, "10.0.0.1", {"10.0.0.53"}}));
  EXPECT_EQ(config->dns_search_domains(), (std::vector<std::string>{"lan"}));
  EXPECT_EQ(config->wireless_adapters(), (std::vector<WirelessAdapter>{{"wlan0", "iwlwifi", "433 Mbps", true}}));

  // A root that does not exist gives lists that are present and empty, not missing ones.
  const auto empty = host::network_config_at(root.path() / "none");
  EXPECT_EQ(empty->ip_configurations(), std::vector<IpConfiguration>{});
  EXPECT_EQ(empty->wireless_adapters(), std::vector<WirelessAdapter>{});
}

TEST(NetworkConfigHost, LooksUpTheLoopbackName) {
  const auto found = network_config().lookup_ipv4("localhost", 5000ms);
  // There are two layers: whether a lookup answer exists at all, and whether that answer is an
  // address or an error. Both are checked before value() is used.
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->ok()) << found->error();
  // Searching at position 0 alone makes this a prefix test. The whole 127 range is accepted, since
  // the hosts file may map the name to another loopback address.
  EXPECT_EQ(found->value().rfind("127.", 0), 0u);
  EXPECT_TRUE(network_config().lookup_ipv4("127.0.0.9", 5000ms)->ok());
}

// A listening socket on 127.0.0.1 (port chosen by the system).
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
  LoopbackListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0, which makes bind choose a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nobody calls accept: the kernel completes connections into the listen queue, which is enough
    // for a probe that just connects.
    EXPECT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname has put the chosen port into the structure in network byte order.
    port = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd); }
};

TEST(TcpReach, ConnectsToAListenerAndTellsARefusal) {
  // Kept outside the block because the port is used again after its listener has closed.
  std::uint16_t port = 0;
  {
    LoopbackListener l;
    port = l.port;
    const auto r = tcp_client().reach("127.0.0.1", port, 3000ms);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->connected);
    EXPECT_EQ(r->address, "127.0.0.1");
    EXPECT_GE(r->elapsed_ms, 0.0);
  }
  // Nothing listens on the port now. A refusal is an answer, so the result is ok with connected
  // false, not an error.
  const auto refused = tcp_client().reach("127.0.0.1", port, 3000ms);
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_FALSE(refused->connected);
  EXPECT_EQ(refused->address, "127.0.0.1");

  // Whether this connects is left open, as the listener was IPv4 and is gone. What is checked is
  // that an IPv6 address is accepted and reported back unchanged.
  const auto v6 = tcp_client().reach("::1", port, 3000ms);
  ASSERT_TRUE(v6.ok()) << v6.error();
  EXPECT_EQ(v6->address, "::1");

}

}  // namespace
}  // namespace velk::platform
