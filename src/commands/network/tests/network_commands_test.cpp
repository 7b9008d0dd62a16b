// The Network Analyzer's commands end to end through velk-invoke on this
// machine, on the loopback only: ping of 127.0.0.1 and ::1, the refusals,
// the set-DNS refusals, and the connectivity ladder inside a network
// namespace of the test's own (loopback up, a default route through it, the
// ladder's endpoints on the loopback, and a listener on 127.0.0.1:443 that
// this program starts inside the namespace).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/base/text.h"
#include "velk/testing/child_process.h"
#include "velk/testing/invoke_answers.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kListenVariable = "VELK_NETWORK_TEST_LISTEN_443";

// Started with kListenVariable set to a file name, this program listens on
// 127.0.0.1:443, creates that file, and answers connections for at most
// 30 seconds, before any test runs.
[[maybe_unused]] const bool kListener = [] {
  const char* ready = std::getenv(std::string(kListenVariable).c_str());
  if (ready == nullptr) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(443);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) std::_Exit(3);
  std::ofstream(ready) << "ready";
  ::alarm(30);
  for (;;) {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
}();

class NetworkCommands : public ::testing::Test {
 protected:
  velk::testing::TempDir home_;
  int calls_ = 0;

  std::vector<std::string> invoke(const std::vector<std::string>& lines) {
    return velk::testing::run_invoke_worded(VELK_INVOKE_PATH, lines, home_.path());
  }

  static bool can_make_namespace() {
    velk::testing::ChildStart probe;
    probe.program = "/usr/bin/unshare";
    probe.args = {"-n", "true"};
    probe.env = velk::testing::environment_without({});
    return velk::testing::wait_child(velk::testing::start_child(probe)) == 0;
  }

  // The ladder inside a fresh network namespace: the loopback up, then
  // `setup` (shell commands), then velk-invoke with every endpoint on the
  // loopback. Its answer, parsed.
  json::Value ladder_in_namespace(const std::string& setup) {
    // A file of its own for each namespace: a listener of an earlier call
    // left its file behind, and waiting on that one would start the ladder
    // before this call's listener is up.
    const fs::path ready = home_.path() / ("listening-" + std::to_string(++calls_));
    velk::testing::ChildStart start;
    start.program = "/usr/bin/unshare";
    start.args = {"-n", "--", "/bin/sh", "-c",
                  "ip link set lo up && " + setup + " && exec \"$0\" network_connectivity_ladder", VELK_INVOKE_PATH};
    start.env = velk::testing::environment_without(
        {"VELK_INVOKE_SCRIPTED_RUNS=", "VELK_LADDER_", std::string(kListenVariable) + "="});
    start.env.push_back("VELK_LADDER_DNS_NAME=localhost");
    start.env.push_back("VELK_LADDER_INTERNET_ADDRESS=127.0.0.1");
    start.env.push_back("VELK_LADDER_HTTPS_HOST=127.0.0.1");
    start.env.push_back("VELK_NETWORK_TEST_SELF=" + fs::read_symlink("/proc/self/exe").string());
    start.env.push_back("VELK_NETWORK_TEST_READY=" + ready.string());
    start.out = home_.path() / "out";
    const auto out = velk::testing::run_child_output(start, std::chrono::minutes(2));
    EXPECT_TRUE(out.has_value());
    const std::string worded = velk::testing::invoke_answer_word(std::string(velk::trim_white_space(out.value_or(""))));
    EXPECT_THAT(worded, StartsWith("ok ")) << worded;
    return velk::testing::worded_json(worded);
  }
};

// Starts the listener inside the namespace and waits until it listens. Only
// the listener runs in the background: what comes before it is done first.
const std::string kStartListener =
    "{ VELK_NETWORK_TEST_LISTEN_443=\"$VELK_NETWORK_TEST_READY\" \"$VELK_NETWORK_TEST_SELF\" "
    "--gtest_filter=None >/dev/null 2>&1 & } && "
    "n=0; while [ ! -e \"$VELK_NETWORK_TEST_READY\" ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done";
const std::string kRouteThroughLoopback = "ip route add default via 127.0.0.1 dev lo";

std::vector<std::string> states(const json::Value& ladder) {
  std::vector<std::string> out;
  if (const json::Value* rungs = ladder.find("rungs"); rungs != nullptr && rungs->is_array()) {
    for (const json::Value& r : rungs->as_array()) out.push_back(r.find("state")->as_string());
  }
  return out;
}

TEST_F(NetworkCommands, PingsTheLoopbackAndRefusesShellAndOptionText) {
  const auto a = invoke({R"(network_ping {"host":"  127.0.0.1  "})", R"(network_ping {"host":"::1"})",
                         R"(network_ping {"host":"127.0.0.1;id"})", R"(network_ping {"host":"-f"})",
                         R"(network_traceroute {"host":"-l65500"})", R"(network_ping {})"});
  ASSERT_EQ(a.size(), 6u);
  const json::Value v4 = velk::testing::worded_json(a[0]);
  ASSERT_TRUE(v4.is_object()) << a[0];
  EXPECT_TRUE(v4.find("ok")->as_bool()) << a[0];
  EXPECT_THAT(v4.find("text")->as_string(), HasSubstr("4 packets transmitted, 4 received"));
  EXPECT_EQ(v4.find("command")->as_string(), "ping -c 4 -W 3 127.0.0.1");
  const json::Value v6 = velk::testing::worded_json(a[1]);
  ASSERT_TRUE(v6.is_object()) << a[1];
  EXPECT_EQ(v6.find("command")->as_string(), "ping -c 4 -W 3 ::1");
  EXPECT_THAT(v6.find("text")->as_string(), HasSubstr("4 packets transmitted, 4 received"));
  const std::string refused = "Refused: host must be a hostname or IP (no shell metacharacters).";
  EXPECT_EQ(a[2], R"(ok {"ok":false,"text":")" + refused + R"(","command":"ping"})");
  EXPECT_EQ(a[3], R"(ok {"ok":false,"text":")" + refused + R"(","command":"ping"})");
  EXPECT_EQ(a[4], R"(ok {"ok":false,"text":")" + refused + R"(","command":"tracert"})");
  EXPECT_THAT(a[5], StartsWith("err \"invalid args `host`"));
}

TEST_F(NetworkCommands, SetDnsRefusalsAndTheRepairsThatCannotRunHere) {
  const auto a = invoke({R"(network_set_dns {"servers":["127.0.0.1","a b"]})", R"(network_set_dns {"servers":[]})",
                         R"(network_flush_dns {})", R"(network_proxy_state {})", R"(network_dns_info {})"});
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0], R"(ok {"ok":false,"summary":"Refused: DNS server address failed validation.","detail":"bad entry: a b","command":"Set-DnsClientServerAddress"})");
  EXPECT_EQ(a[1], R"(ok {"ok":false,"summary":"Refused: DNS server address failed validation.","detail":"no DNS server address given","command":"Set-DnsClientServerAddress"})");
  EXPECT_THAT(a[2], StartsWith(R"(ok {"ok":false,"summary":"ipconfig failed.","detail":")"));
  EXPECT_THAT(a[2], HasSubstr(R"("command":"ipconfig /flushdns"})"));
  EXPECT_THAT(a[3], StartsWith(R"(ok {"service":"Internet Settings","httpEnabled":false,"httpsEnabled":false,"autoProxyEnabled":false,"detail":"Unavailable: )"));
  const json::Value dns = velk::testing::worded_json(a[4]);
  ASSERT_TRUE(dns.is_object()) << a[4];
  EXPECT_TRUE(dns.find("servers")->is_array());
  EXPECT_TRUE(dns.find("searchDomains")->is_array());
}

TEST_F(NetworkCommands, LadderInsideItsOwnNamespace) {
  if (!can_make_namespace()) GTEST_SKIP() << "unshare -n is not permitted here";

  const json::Value full = ladder_in_namespace(kRouteThroughLoopback + " && " + kStartListener);
  EXPECT_EQ(states(full), (std::vector<std::string>{"pass", "pass", "pass", "pass"})) << json::encode(full);
  EXPECT_EQ(full.find("verdict")->as_string(), "Full connectivity \xE2\x80\x94 link, DNS and HTTPS all healthy.");
  const json::Array& rungs = full.find("rungs")->as_array();
  ASSERT_EQ(rungs.size(), 4u);
  EXPECT_EQ(rungs[0].find("detail")->as_string(), "Reached 127.0.0.1.");
  EXPECT_TRUE(rungs[0].find("ms")->is_number());
  EXPECT_EQ(rungs[1].find("detail")->as_string(), "Resolved localhost \xE2\x86\x92 127.0.0.1.");
  EXPECT_TRUE(rungs[1].find("ms")->is_null());
  EXPECT_EQ(rungs[2].find("label")->as_string(), "Internet (127.0.0.1)");
  EXPECT_EQ(rungs[3].find("detail")->as_string(), "TCP 443 to 127.0.0.1 (127.0.0.1) succeeded=true.");
  EXPECT_TRUE(rungs[3].find("ms")->is_number());

  const json::Value no_listener = ladder_in_namespace(kRouteThroughLoopback);
  EXPECT_EQ(states(no_listener), (std::vector<std::string>{"pass", "pass", "pass", "warn"})) << json::encode(no_listener);
  EXPECT_EQ(no_listener.find("verdict")->as_string(),
            "0 stage(s) failing, 0 not checked \xE2\x80\x94 work down the ladder from the top.");

  const json::Value no_route = ladder_in_namespace(kStartListener);
  EXPECT_EQ(states(no_route), (std::vector<std::string>{"fail", "pass", "pass", "pass"})) << json::encode(no_route);
  EXPECT_EQ(no_route.find("rungs")->as_array()[0].find("detail")->as_string(),
            "No IPv4 default gateway on an active adapter.");
  EXPECT_THAT(no_route.find("verdict")->as_string(), StartsWith("Partial connectivity \xE2\x80\x94 "));
}

}  // namespace
}  // namespace velk::commands
