// The network tools from scripted script answers, program runs and network
// readings: the host rule, the rungs and the verdict, the ladder's named
// script arguments, ping and traceroute, and the DNS, proxy and repair
// answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/network/network.h"
#include "fake_network_config.h"
#include "fake_tcp_client.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/base/json/parse.h"
#include "velk/testing/scoped_env.h"

namespace velk::diagnostics {
namespace {

using velk::testing::CannedRun;

// Parses a fixture into the Result that the readers take. Text that does not parse records a
// non-fatal failure naming it, and an error comes back in place of the value, so the test runs on
// without dereferencing a failed parse.
Result<JsonValue> answer(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? Result<JsonValue>(*v) : Result<JsonValue>(err("bad fixture"));
}

// The verdict texts are compared byte for byte. \xE2\x80\x94 is the UTF-8 em dash; the space after
// it also ends the hex escape, which would otherwise swallow a following letter from a to f.
const std::string kFull = "Full connectivity \xE2\x80\x94 link, DNS and HTTPS all healthy.";
const std::string kPartial =
    "Partial connectivity \xE2\x80\x94 a remote check succeeded, but the local gateway check did not. This is not "
    "proof the machine is offline, and it is not a clean bill of health.";
const std::string kDnsBroken = "Internet reachable but DNS is broken \xE2\x80\x94 switch DNS servers.";
const std::string kLocalUnknown =
    "Local network could not be checked. Other stages are listed below \xE2\x80\x94 none of this is invented.";
const std::string kNoLink = "No local link \xE2\x80\x94 check Wi-Fi/Ethernet before anything else.";

// The machine: every network reading scripted (none given, as on Windows),
// every script and program scripted.
struct Machine {
  // The fakes stand before the overrides that refer to them. Members are built in this order and
  // destroyed in reverse, so no override outlives its fake.
  platform::testing::FakeNetworkConfig net;
  platform::testing::FakeTcpClient tcp;
  velk::testing::FakePowerShellRunner shell;
  velk::testing::FakeProgramRunner programs;
  ScopedOverride<platform::NetworkConfig> n{net};
  ScopedOverride<platform::TcpClient> t{tcp};
  ScopedOverride<PowerShellRunner> s{shell};
  ScopedOverride<ProgramRunner> p{programs};
  velk::testing::ScopedEnv env;
  // Clears the three endpoint variables, so that a value set in the surrounding environment cannot
  // replace the constants the ladder tests expect. A test that wants another endpoint sets its
  // variable after building the Machine.
  Machine() {
    env.unset(std::string(kDnsProbeNameVariable));
    env.unset(std::string(kInternetProbeAddressVariable));
    env.unset(std::string(kHttpsProbeHostVariable));
  }
};

TEST(NetworkHostRule, AdmitsNamesAndAddressesOnly) {
  // The longest admitted length; the case of 254 letters below is the first length refused.
  const std::string letters253(253, 'a');
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"192.168.0.1", true},
      {"2001:db8::1", true},
      {"edge-01.example.com", true},
      {letters253, true},
      {"a", true},
      {"fe80::1%12", false},
      {"a b", false},
      {"a_b", false},
      {"", false},
      {std::string(254, 'a'), false},
      {"127.0.0.1;id", false},
      {"a&b", false},
      {"a|b", false},
      {"a/b", false},
      {"a\\b", false},
      {"'a'", false},
      {"\"a\"", false},
      {"caf\xC3\xA9.example", false},
      {" 1.1.1.1", false},
      // A leading "-" would be read as an option by ping and tracert.
      {"-f", false},
      {"-t", false},
      {"-l65500", false},
      {"-", false},
      {"a-", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_host(c.text), c.valid) << c.text;
}

TEST(NetworkLadder, VerdictRulesInOrder) {
  // Builds the four rungs in ladder order from their states alone. Labels and details stay empty
  // and the times null, so a verdict here can rest on nothing but ids, order and states.
  const auto ladder = [](std::string g, std::string d, std::string i, std::string h) {
    return std::vector<ConnectivityRung>{{"gateway", "", g, "", {}}, {"dns", "", d, "", {}},
                                         {"internet", "", i, "", {}}, {"https", "", h, "", {}}};
  };
  // A gateway that did not pass gives the partial verdict once another rung passes: unknown, pass,
  // fail, fail is partial, while fail, warn, fail, warn is no link, since a warning is no success.
  // With the gateway passing, a failed DNS beside a passing internet and HTTPS is the DNS verdict.
  // What is left gets the counting text, where a warning counts neither as failing nor as not
  // checked.
  const struct {
    std::vector<ConnectivityRung> rungs;
    std::string verdict;
  } cases[] = {
      {ladder("pass", "pass", "pass", "pass"), kFull},
      // Only a "warn" HTTPS rung: no healthy HTTPS, so the last rule.
      {ladder("pass", "pass", "pass", "warn"),
       "0 stage(s) failing, 0 not checked \xE2\x80\x94 work down the ladder from the top."},
      {ladder("unknown", "fail", "fail", "fail"), kLocalUnknown},
      {ladder("fail", "fail", "fail", "fail"), kNoLink},
      {ladder("fail", "fail", "pass", "fail"), kPartial},
      {ladder("unknown", "pass", "fail", "fail"), kPartial},
      {ladder("fail", "warn", "fail", "warn"), kNoLink},
      {ladder("pass", "fail", "pass", "pass"), kDnsBroken},
      {ladder("pass", "unknown", "pass", "fail"),
       "1 stage(s) failing, 1 not checked \xE2\x80\x94 work down the ladder from the top."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ladder_verdict(c.rungs), c.verdict) << c.rungs[0].state << c.rungs[1].state << c.rungs[2].state
                                                  << c.rungs[3].state;
  }
}

TEST(NetworkLadder, RungsFromTheirAnswers) {
  // Gateway.
  EXPECT_EQ(gateway_rung(err(std::string("PowerShell failed (code 1): x")), std::nullopt),
            (ConnectivityRung{"gateway", "Router / gateway", "unknown",
                              "We could not read the local network configuration.", std::nullopt}));
  // Null, empty, a number and a missing member all mean that there is no gateway. The
  // configuration was read, so the rung is "fail", not the "unknown" of an unreadable one, and
  // there is no probe to pass in.
  for (const char* no_gateway : {R"({"ok":true,"Gateway":null})", R"({"ok":true,"Gateway":""})",
                                 R"({"ok":true,"Gateway":7})", R"({"ok":true})"}) {
    const auto r = gateway_rung(answer(no_gateway), std::nullopt);
    EXPECT_EQ(r.state, "fail") << no_gateway;
    EXPECT_EQ(r.detail, "No IPv4 default gateway on an active adapter.");
  }
  const auto cfg = answer(R"({"ok":true,"Gateway":"10.0.0.1"})");
  // A reply without a numeric Ms counts as no answer even though ok is true, so the rung reports a
  // silent gateway.
  EXPECT_EQ(gateway_rung(cfg, reachability_from(answer(R"({"ok":true,"Ms":null})"))).detail,
            "Gateway 10.0.0.1 did not respond.");
  // The JSON integer 3 arrives as the double 3.0 and is carried through to the rung's time.
  const auto reached = gateway_rung(cfg, reachability_from(answer(R"({"ok":true,"Ms":3})")));
  EXPECT_EQ(reached.state, "pass");
  EXPECT_EQ(reached.detail, "Reached 10.0.0.1.");
  EXPECT_EQ(reached.ms, 3.0);

  // DNS.
  EXPECT_EQ(dns_rung("example.com", lookup_from(answer(R"({"ok":true,"Ip":"93.184.216.34"})"))).detail,
            "Resolved example.com \xE2\x86\x92 93.184.216.34.");
  // An empty address is a failed lookup although the script reported ok.
  const auto no_ip = dns_rung("example.com", lookup_from(answer(R"({"ok":true,"Ip":""})")));
  EXPECT_EQ(no_ip.state, "fail");
  EXPECT_EQ(no_ip.detail, "Could not resolve a hostname.");
  // A time-out is recognised from the failure text whatever its letter case. It makes the rung
  // "unknown", because an unfinished check does not show that DNS is broken.
  const auto late = dns_rung("example.com", lookup_from(err(std::string("PowerShell failed (code -1): (Timed Out after 15s)"))));
  EXPECT_EQ(late.state, "unknown");
  EXPECT_EQ(late.detail, "This check did not complete in time.");
  // With no __error member to quote, the reader falls back on a fixed text naming the cmdlet.
  EXPECT_EQ(lookup_from(answer(R"({"ok":false})")).error(), "Resolve-DnsName failed");

  // Internet.
  const auto net = internet_rung("1.1.1.1", Reachability{});
  // A default Reachability is one that did not answer, so this is the failing rung; its label
  // carries the probed address.
  EXPECT_EQ(net.label, "Internet (1.1.1.1)");
  EXPECT_EQ(net.detail, "Could not reach 1.1.1.1.");

  // HTTPS.
  const auto warn = https_rung("h.example", https_test_from(answer(R"({"ok":true,"TcpTestSucceeded":false,"Ms":41.5,"RemoteAddress":"1.2.3.4"})")));
  // A test that ran but could not connect is "warn", not "fail", and keeps its measured time and
  // the address it tried.
  EXPECT_EQ(warn, (ConnectivityRung{"https", "HTTPS request", "warn", "TCP 443 to h.example (1.2.3.4) succeeded=false.", 41.5}));
  // Members of the wrong type are not converted: the string "yes" is not true, the number 5 is
  // shown as "?", and the absent Ms leaves the time null.
  const auto odd = https_rung("h.example", https_test_from(answer(R"({"ok":true,"TcpTestSucceeded":"yes","RemoteAddress":5})")));
  EXPECT_EQ(odd.detail, "TCP 443 to h.example (?) succeeded=false.");
  EXPECT_EQ(odd.ms, std::nullopt);
  // The script's own error text does not reach the rung, which shows a fixed sentence instead.
  EXPECT_EQ(https_rung("h", https_test_from(answer(R"({"ok":false,"__error":"x"})"))).detail,
            "The HTTPS check did not succeed.");
  // Valid JSON that is not an object is treated as a failed test.
  EXPECT_EQ(https_test_from(answer("[1]")).error(), "Test-NetConnection failed");
}

TEST(NetworkLadder, ScriptsGetEveryHostAsANamedArgument) {
  Machine m;
  // Two of the three variables are set and the internet address is left alone, which shows that
  // each is replaced independently of the others.
  m.env.set(std::string(kDnsProbeNameVariable), "probe.example");
  m.env.set(std::string(kHttpsProbeHostVariable), "web.example");
  m.shell.on_script(kIpConfigurationScript,
                    CannedRun::output(R"({"ok":true,"Gateway":"192.168.1.1","InterfaceAlias":"Ethernet","DnsServers":[]})"));
  // One canned answer serves two calls, the gateway probe and the internet probe; only the Target
  // argument tells them apart.
  m.shell.on_script(kReachabilityScript, CannedRun::output(R"({"ok":true,"Ms":2.5})"));
  m.shell.on_script(kDnsLookupScript, CannedRun::output(R"({"ok":true,"Ip":"203.0.113.9"})"));
  m.shell.on_script(kHttpsTestScript,
                    CannedRun::output(R"({"ok":true,"TcpTestSucceeded":true,"Ms":30.25,"RemoteAddress":"203.0.113.10"})"));

  const ConnectivityLadder ladder = connectivity_ladder_windows();
  ASSERT_EQ(ladder.rungs.size(), 4u);
  for (const auto& r : ladder.rungs) EXPECT_EQ(r.state, "pass") << r.id << ": " << r.detail;
  EXPECT_EQ(ladder.rungs[0].ms, 2.5);
  // The lookup script returns no time, so the DNS rung passes with a null one.
  EXPECT_EQ(ladder.rungs[1].ms, std::nullopt);
  EXPECT_EQ(ladder.rungs[2].label, std::string("Internet (") + std::string(kInternetProbeAddress) + ")");
  EXPECT_EQ(ladder.rungs[3].detail, "TCP 443 to web.example (203.0.113.10) succeeded=true.");
  EXPECT_EQ(ladder.verdict, kFull);
  EXPECT_FALSE(ladder.scannedAt.empty());

  // Four rungs take five calls, because the gateway rung first reads the configuration and then
  // probes the gateway found there.
  const auto calls = m.shell.calls();
  ASSERT_EQ(calls.size(), 5u);
  // The calls in the order the ladder must make them. The time-outs are written as numbers, so a
  // changed constant shows up here; 20 + 20 + 15 + 20 + 25 gives the 100 seconds stated for the
  // ladder.
  const struct {
    std::string_view script;
    std::string target;
    std::uint64_t timeout;
  } expected[] = {{kIpConfigurationScript, "", 20},
                  {kReachabilityScript, "192.168.1.1", 20},
                  {kDnsLookupScript, "probe.example", 15},
                  {kReachabilityScript, std::string(kInternetProbeAddress), 20},
                  {kHttpsTestScript, "web.example", 25}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].script, expected[i].script);
    EXPECT_EQ(calls[i].timeout_secs, expected[i].timeout);
    // An empty target marks the configuration script, which takes no arguments.
    if (expected[i].target.empty()) {
      EXPECT_TRUE(calls[i].args.empty());
    } else {
      ASSERT_EQ(calls[i].args.size(), 1u);
      EXPECT_EQ(calls[i].args[0].name, "Target");
      EXPECT_EQ(calls[i].args[0].value, expected[i].target);
    }
  }
}

TEST(NetworkLadder, ABadSettingRunsNothingAndFails) {
  Machine m;
  // Each value breaks the host rule in its own way: a leading "-", a ";" and a space. The rung
  // then fails without its script being started.
  m.env.set(std::string(kDnsProbeNameVariable), "-x");
  m.env.set(std::string(kInternetProbeAddressVariable), "1.1.1.1;id");
  m.env.set(std::string(kHttpsProbeHostVariable), "a b");
  // A configuration that cannot be read also leaves no gateway to probe, so no second call comes
  // from the first rung.
  m.shell.on_script(kIpConfigurationScript, CannedRun::output(R"({"ok":false,"__error":"Access denied"})"));
  const ConnectivityLadder ladder = connectivity_ladder_windows();
  ASSERT_EQ(ladder.rungs.size(), 4u);
  EXPECT_EQ(ladder.rungs[0].state, "unknown");
  EXPECT_EQ(ladder.rungs[1].state, "fail");
  EXPECT_EQ(ladder.rungs[2].state, "fail");
  EXPECT_EQ(ladder.rungs[3].detail, "The HTTPS check did not succeed.");
  // The gateway is "unknown" and no other rung passes, which selects this verdict rather than the
  // one for a missing link.
  EXPECT_EQ(ladder.verdict, kLocalUnknown);
  EXPECT_EQ(m.shell.calls().size(), 1u);  // only the IP configuration
}

TEST(NetworkLadder, NativeReadingsUseTheLookupThePingAndTheConnectProbe) {
  Machine m;
  // Switches from the PowerShell scripts to the machine's own programs and readings.
  m.net.host_tools = true;
  m.net.configurations = std::vector<platform::IpConfiguration>{
      {"lo", 1, true, std::nullopt, {"127.0.0.53"}},
      {"eth0", 2, true, "10.1.1.1", {"127.0.0.53"}},
  };
  // The platform's own time-out text must be recognised just as PowerShell's is, or the rung would
  // read "fail".
  m.net.lookups = std::map<std::string, Result<std::string>>{
      {std::string(kDnsProbeName), Result<std::string>(err(std::string(platform::kLookupTimedOut)))}};
  const std::string ping_ok = "2 packets transmitted, 2 received\nrtt min/avg/max/mdev = 0.5/0.75/1.0/0.1 ms";
  m.programs.set_check_allowlist(false);
  // Program and arguments are matched together, so the last argument separates the gateway's
  // answer from the internet probe's. Two requests of 3 seconds each match what the reachability
  // script sends.
  m.programs.on_command("/usr/bin/ping", {"-c", "2", "-W", "3", "--", "10.1.1.1"}, CannedRun::output(ping_ok));
  m.programs.on_command("/usr/bin/ping", {"-c", "2", "-W", "3", "--", std::string(kInternetProbeAddress)},
                        CannedRun::output("no reply", "", 1));
  // The connection failed, but an address and a time of 25000 ms are known, so the rung is "warn"
  // and keeps the time.
  m.tcp.reach_answer(std::string(kHttpsProbeHost) + ":443", platform::TcpReach{false, "203.0.113.5", 25000});

  const ConnectivityLadder ladder = connectivity_ladder_windows();
  ASSERT_EQ(ladder.rungs.size(), 4u);
  EXPECT_EQ(ladder.rungs[0].detail, "Reached 10.1.1.1.");
  EXPECT_EQ(ladder.rungs[0].ms, 0.75);
  EXPECT_EQ(ladder.rungs[1].state, "unknown");  // the lookup ran out of time
  EXPECT_EQ(ladder.rungs[2].state, "fail");
  EXPECT_EQ(ladder.rungs[3].state, "warn");
  EXPECT_EQ(ladder.rungs[3].ms, 25000.0);
  // The states are pass, unknown, fail, warn: one failing, one not checked, and the warning left
  // out of both counts.
  EXPECT_EQ(ladder.verdict, "1 stage(s) failing, 1 not checked \xE2\x80\x94 work down the ladder from the top.");
  // With every reading given by the machine, no rung may fall back on PowerShell.
  EXPECT_TRUE(m.shell.calls().empty());
}

TEST(NetworkConfiguration, ChoosesTheFirstUpWithAGatewayElseTheFirst) {
  using C = platform::IpConfiguration;
  // Takes the list by value so that the braced lists below can initialise it directly.
  const auto chosen = [](std::vector<C> cs) { return ip_configuration_answer_of(cs); };
  // "lo" is up without a gateway and "eth0" has a gateway but is down; "wlan0" is the first to
  // meet both conditions. Comparing the encoded text also fixes the member names and their order,
  // which match the script's answer.
  EXPECT_EQ(json::encode(chosen({{"lo", 1, true, std::nullopt, {"1.1.1.1"}}, {"eth0", 2, false, "10.0.0.1", {}},
                                 {"wlan0", 3, true, "10.0.0.2", {"9.9.9.9"}}})),
            R"({"ok":true,"Gateway":"10.0.0.2","InterfaceAlias":"wlan0","DnsServers":["9.9.9.9"]})");
  EXPECT_EQ(json::encode(chosen({{"lo", 1, true, std::nullopt, {"1.1.1.1"}}})),
            R"({"ok":true,"Gateway":null,"InterfaceAlias":"lo","DnsServers":["1.1.1.1"]})");
  // No configuration at all is still an ok answer with empty members. The missing gateway or alias
  // is left to the callers to judge.
  EXPECT_EQ(json::encode(chosen({})), R"({"ok":true,"Gateway":null,"InterfaceAlias":"","DnsServers":[]})");
  // Only the boolean true counts as success; the string "true" does not, and the fixed text stands
  // in for the absent __error.
  EXPECT_EQ(ip_configuration_from(answer(R"({"ok":"true"})")).error(), "Get-NetIPConfiguration failed");
  EXPECT_EQ(ip_configuration_from(answer(R"({"ok":false,"__error":"denied"})")).error(), "denied");
}

TEST(NetworkReachability, PingAverageOnlyFromASuccessfulRun) {
  // The average is the second of the four figures, here 0.049.
  EXPECT_EQ(ping_average_ms("rtt min/avg/max/mdev = 0.048/0.049/0.050/0.001 ms"), 0.049);
  // An average that is not a number, a line cut short after two figures and an output without the
  // line each give no value, rather than a zero that would look like a measured time.
  EXPECT_EQ(ping_average_ms("rtt min/avg/max/mdev = 1/x/2/3 ms"), std::nullopt);
  EXPECT_EQ(ping_average_ms("rtt min/avg/max/mdev = 1/2"), std::nullopt);
  EXPECT_EQ(ping_average_ms("4 packets transmitted, 0 received"), std::nullopt);
  // The rtt line is complete, yet the exit code of 1 outweighs it. The same text is read again
  // below with a successful exit, and then yields 2.0.
  ProgramOutput out{"rtt min/avg/max/mdev = 1/2/3/4 ms", "", 1, false};
  EXPECT_FALSE(reachability_from_ping(out).answered);  // exit 1: no answer
  out.code = 0;
  out.success = true;
  EXPECT_EQ(reachability_from_ping(out), (Reachability{true, 2.0}));
  // A number in quotes is not accepted as a time, and without a time there is no answer.
  EXPECT_FALSE(reachability_from(answer(R"({"ok":true,"Ms":"2"})")).answered);
  EXPECT_EQ(reachability_from(answer(R"({"ok":true,"Ms":4})")), (Reachability{true, 4.0}));
}

TEST(NetworkTools, PingAndTracerouteTrimRefuseAndRunOneArgumentEach) {
  Machine m;
  // A decoy under the upper-case name: its "x" must not appear. The text expected below comes from
  // the fallback, so the program has to be started as "ping.exe" in lower case.
  m.programs.on_program(system32_dir("PING.EXE"), CannedRun::output("x"));
  m.programs.otherwise(CannedRun::output("Reply from 10.0.0.1", "", 0));
  // The host rule refuses blanks, so the worker must trim before it checks. The trimmed host is
  // what both the argument list and the displayed command carry.
  const TextResult ping = ping_worker("  10.0.0.1 \t");
  EXPECT_EQ(ping, (TextResult{true, "Reply from 10.0.0.1", "ping -n 4 -w 3000 10.0.0.1"}));
  const TextResult trace = traceroute_worker("example.com");
  EXPECT_EQ(trace.command, "tracert -d -h 20 -w 2000 example.com");
  auto calls = m.programs.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, system32_dir("ping.exe"));
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-n", "4", "-w", "3000", "10.0.0.1"}));
  // Four requests of at most 3000 ms each wait about 12 seconds, well inside this limit.
  EXPECT_EQ(calls[0].timeout_secs, 30u);
  EXPECT_EQ(calls[1].program, system32_dir("tracert.exe"));
  EXPECT_EQ(calls[1].timeout_secs, 90u);

  const std::string refused = "Refused: host must be a hostname or IP (no shell metacharacters).";
  // Blank input trims to the empty string and is refused like the rest. A refusal names just the
  // program as its command, since no command line was built and run.
  for (const char* bad : {"a;b", "a&b", "a|b", "a b", "a_b", "-f", "-l65500", "", "   "}) {
    EXPECT_EQ(ping_worker(bad), (TextResult{false, refused, "ping"})) << bad;
    EXPECT_EQ(traceroute_worker(bad), (TextResult{false, refused, "tracert"})) << bad;
  }
  EXPECT_EQ(m.programs.calls().size(), 2u);  // nothing more started

  // This machine's programs put "--" before the host.
  m.net.host_tools = true;
  m.programs.set_check_allowlist(false);
  // The displayed command leaves out the "--" that the argument list checked below does contain.
  EXPECT_EQ(ping_worker("::1").command, "ping -c 4 -W 3 ::1");
  EXPECT_EQ(traceroute_worker("::1").command, "traceroute -n -m 20 -w 2 ::1");
  // Fetched again because the first list was a copy. The refused hosts added no entries, so the
  // two new runs are at 2 and 3.
  calls = m.programs.calls();
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"-c", "4", "-W", "3", "--", "::1"}));
  EXPECT_EQ(calls[3].args, (std::vector<std::string>{"-n", "-m", "20", "-w", "2", "--", "::1"}));
}

TEST(NetworkTools, TextResultJoinsBothStreams) {
  // With one stream empty the other stands alone, without a stray newline; a single newline joins
  // them when both have text. The error stream is kept for a successful run too.
  EXPECT_EQ(text_result_from_run(ProgramOutput{"", "only errors", 2, false}, "c"),
            (TextResult{false, "only errors", "c"}));
  EXPECT_EQ(text_result_from_run(ProgramOutput{"out", "err", 0, true}, "c"), (TextResult{true, "out\nerr", "c"}));
  // A run that could not start has no streams, so its error text becomes the result's text.
  EXPECT_EQ(text_result_from_run(err(std::string("refused to execute non-whitelisted binary: p")), "c"),
            (TextResult{false, "refused to execute non-whitelisted binary: p", "c"}));
  EXPECT_EQ(ping_worker_failed("task 3 panicked"), (TextResult{false, "Ping worker failed: task 3 panicked", "ping"}));
  // A failed worker reports "traceroute", unlike the refusal above, which reports "tracert".
  EXPECT_EQ(traceroute_worker_failed("x").command, "traceroute");
}

TEST(NetworkTools, DnsInfoProxyAndFlushAnswers) {
  // The number 2 is dropped and the strings around it are kept in order. An empty alias stays
  // empty, whereas the null alias in the next case becomes an em dash.
  EXPECT_EQ(dns_info_from(answer(R"({"ok":true,"InterfaceAlias":"","DnsServers":["1.1.1.1",2,"::1"]})"), {}),
            (DnsInfo{{"1.1.1.1", "::1"}, {}, ""}));
  EXPECT_EQ(dns_info_from(answer(R"({"ok":true,"InterfaceAlias":null,"DnsServers":"1.1.1.1"})"), {"lan"}),
            (DnsInfo{{}, {"lan"}, "\xE2\x80\x94"}));
  // A failed reading discards the search domains as well and puts the reason where the service
  // name would be.
  EXPECT_EQ(dns_info_from(err(std::string("PowerShell failed (code 1): boom")), {"lan"}),
            (DnsInfo{{}, {}, "Unavailable: PowerShell failed (code 1): boom"}));

  EXPECT_EQ(proxy_state_from(answer(R"({"ok":true,"ProxyEnable":false,"ProxyServer":"","AutoConfigURL":"","Auto":false})")),
            (ProxyState{"Internet Settings (HKCU)", false, false, false, "ProxyEnable=false; ProxyServer=''; AutoConfigURL=''."}));
  // The single ProxyEnable flag sets both the HTTP and the HTTPS field. The automatic one follows
  // Auto, even though the URL here is not a string and is shown as empty.
  EXPECT_EQ(proxy_state_from(answer(R"({"ok":true,"ProxyEnable":true,"ProxyServer":"p:3128","AutoConfigURL":7,"Auto":true})")),
            (ProxyState{"Internet Settings (HKCU)", true, true, true, "ProxyEnable=true; ProxyServer='p:3128'; AutoConfigURL=''."}));
  EXPECT_EQ(proxy_state_from(answer(R"({"ok":false})")).detail, "Unavailable: registry read failed");
  // On failure the service name lacks the "(HKCU)" that a successful reading has.
  EXPECT_EQ(proxy_state_from(err(std::string("x"))), (ProxyState{"Internet Settings", false, false, false, "Unavailable: x"}));

  EXPECT_EQ(flush_dns_from(ProgramOutput{"Flushed.", "", 0, true}),
            (ActionResult{true, "DNS resolver cache flushed.", "Flushed.", "ipconfig /flushdns"}));
  // A run that exited with an error and one that could not start, as in the next case, get
  // different summaries; the error stream becomes the detail here.
  EXPECT_EQ(flush_dns_from(ProgramOutput{"", "denied", 1, false}),
            (ActionResult{false, "ipconfig /flushdns did not succeed.", "denied", "ipconfig /flushdns"}));
  EXPECT_EQ(flush_dns_from(err(std::string("failed to execute x"))).summary, "ipconfig failed.");
}

TEST(NetworkTools, SetDnsRefusesBeforeReadingAnything) {
  Machine m;
  const ActionResult empty = set_dns_worker({});
  EXPECT_EQ(empty, (ActionResult{false, "Refused: DNS server address failed validation.", "no DNS server address given",
                                 "Set-DnsClientServerAddress"}));
  // Checking stops at the first bad entry, so "a b" is reported and "-x" is not.
  const ActionResult bad = set_dns_worker({"127.0.0.1", "a b", "-x"});
  EXPECT_EQ(bad.detail, "bad entry: a b");
  EXPECT_EQ(set_dns_worker({" 1.1.1.1"}).detail, "bad entry:  1.1.1.1");  // not trimmed
  EXPECT_EQ(set_dns_worker({"-1.1.1.1"}).detail, "bad entry: -1.1.1.1");
  // Not even the configuration was read to find the alias: validation comes before the first
  // script.
  EXPECT_TRUE(m.shell.calls().empty());
}

TEST(NetworkTools, SetDnsPassesTheAliasAndServersAsArguments) {
  Machine m;
  // Without an alias there is no adapter to change, so the action ends before the set script, for
  // which no answer is given here.
  m.shell.on_script(kIpConfigurationScript, CannedRun::output(R"({"ok":true,"Gateway":null,"InterfaceAlias":""})"));
  EXPECT_EQ(set_dns_worker({"1.1.1.1"}).summary, "No active interface alias for DNS change.");

  // A second fake takes over from the Machine's for the rest of the test. Its call list starts
  // empty, so the count below covers just this one action.
  velk::testing::FakePowerShellRunner shell;
  ScopedOverride<PowerShellRunner> use(shell);
  // The alias holds a space and a single quote, the characters that would break a script if the
  // alias were pasted into it unquoted.
  shell.on_script(kIpConfigurationScript, CannedRun::output(R"({"ok":true,"InterfaceAlias":"Wi-Fi 2'x"})"));
  shell.on_script(kSetDnsScript, CannedRun::output(R"({"ok":true,"Detail":"Set DNS on Wi-Fi 2'x to 1.1.1.1, 9.9.9.9"})"));
  const ActionResult done = set_dns_worker({"1.1.1.1", "9.9.9.9"});
  // The summary joins the servers with ", " but the command with ",". The command is a text to
  // show, with the alias unquoted.
  EXPECT_EQ(done, (ActionResult{true, "DNS servers for \xE2\x80\x9CWi-Fi 2'x\xE2\x80\x9D set to 1.1.1.1, 9.9.9.9.",
                                "Set DNS on Wi-Fi 2'x to 1.1.1.1, 9.9.9.9",
                                "Set-DnsClientServerAddress -InterfaceAlias Wi-Fi 2'x -ServerAddresses 1.1.1.1,9.9.9.9"}));
  const auto calls = shell.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].timeout_secs, 30u);
  ASSERT_EQ(calls[1].args.size(), 2u);
  EXPECT_EQ(calls[1].args[0].name, "Alias");
  EXPECT_EQ(calls[1].args[0].value, "Wi-Fi 2'x");
  EXPECT_EQ(calls[1].args[1].name, "Servers");
  // The list travels as one string, which the script splits at the commas. The host rule admits no
  // comma, so an entry cannot turn into two.
  EXPECT_EQ(calls[1].args[1].value, "1.1.1.1,9.9.9.9");
  // The quote is doubled inside the assignment, never in the script text.
  EXPECT_NE(calls[1].full_script.find("$Alias = 'Wi-Fi 2''x'; "), std::string::npos);

  // Runs the whole action against a fresh fake, with the configuration fixed and only the set
  // script's reply varying. The override is declared after its fake and so ends before it.
  const auto with_reply = [](CannedRun reply) {
    velk::testing::FakePowerShellRunner other;
    ScopedOverride<PowerShellRunner> use_other(other);
    other.on_script(kIpConfigurationScript, CannedRun::output(R"({"ok":true,"InterfaceAlias":"Ethernet"})"));
    other.on_script(kSetDnsScript, std::move(reply));
    return set_dns_worker({"1.1.1.1"});
  };
  // The script ran and reported an error, so its message becomes the detail. A time-out, tried
  // next, is a failure of the run itself and has its own summary.
  const ActionResult refused = with_reply(CannedRun::output(R"({"ok":false,"__error":"Access denied"})"));
  EXPECT_EQ(refused.summary, "Setting DNS servers failed \xE2\x80\x94 no change confirmed.");
  EXPECT_EQ(refused.detail, "Access denied");
  const ActionResult late = with_reply(CannedRun::timeout());
  EXPECT_EQ(late.summary, "Set-DnsClientServerAddress failed.");
  EXPECT_NE(late.detail.find("timed out"), std::string::npos);
  // The command still names the adapter and the servers after a time-out, when it is unknown
  // whether the change took effect.
  EXPECT_EQ(late.command, "Set-DnsClientServerAddress -InterfaceAlias Ethernet -ServerAddresses 1.1.1.1");
}

}  // namespace
}  // namespace velk::diagnostics
