// The network tools of the Network Analyzer: the host rule, the active IP
// configuration, the reachability probe, the four-rung connectivity ladder
// and its verdict, the DNS and proxy readings, ping and traceroute, and the
// two repairs (flush and set DNS). Windows facts come from PowerShell
// scripts whose hosts, aliases and server lists are named script arguments;
// this machine answers from its own readings where the platform gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shell/process_runner/powershell_runner.h"
#include "shell/process_runner/program_runner.h"
#include "support/records/results.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "velk/platform/network_config.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::diagnostics {

// ---- records ---------------------------------------------------------------

struct ConnectivityRung {
  std::string id;
  std::string label;
  std::string state;  // "pass", "warn", "fail" or "unknown"
  std::string detail;
  std::optional<double> ms;  // null when nothing was measured or not finite
  bool operator==(const ConnectivityRung&) const = default;
};

struct ConnectivityLadder {
  std::vector<ConnectivityRung> rungs;
  std::string verdict;
  std::string scannedAt;
  bool operator==(const ConnectivityLadder&) const = default;
};

struct DnsInfo {
  std::vector<std::string> servers;
  std::vector<std::string> searchDomains;
  std::string primaryService;
  bool operator==(const DnsInfo&) const = default;
};

struct ProxyState {
  std::string service;
  bool httpEnabled = false;
  bool httpsEnabled = false;
  bool autoProxyEnabled = false;
  std::string detail;
  bool operator==(const ProxyState&) const = default;
};

struct TextResult {
  bool ok = false;
  std::string text;
  std::string command;
  bool operator==(const TextResult&) const = default;
};

// ---- settings --------------------------------------------------------------

// The ladder's outside endpoints; the environment variables replace them
// (tests point them at the loopback).
inline constexpr std::string_view kDnsProbeName = "example.com";
inline constexpr std::string_view kInternetProbeAddress = "1.1.1.1";
inline constexpr std::string_view kHttpsProbeHost = "www.example.com";
inline constexpr std::string_view kDnsProbeNameVariable = "VELK_LADDER_DNS_NAME";
inline constexpr std::string_view kInternetProbeAddressVariable = "VELK_LADDER_INTERNET_ADDRESS";
inline constexpr std::string_view kHttpsProbeHostVariable = "VELK_LADDER_HTTPS_HOST";

struct LadderSettings {
  std::string dnsProbeName;
  std::string internetProbeAddress;
  std::string httpsProbeHost;
};
// The constants, each replaced by its variable when that is set.
LadderSettings ladder_settings();

// ---- time-outs (seconds) ---------------------------------------------------

inline constexpr std::uint64_t kIpConfigTimeoutSecs = 20;
inline constexpr std::uint64_t kReachabilityTimeoutSecs = 20;
inline constexpr std::uint64_t kDnsLookupTimeoutSecs = 15;
inline constexpr std::uint64_t kHttpsTestTimeoutSecs = 25;
inline constexpr std::uint64_t kProxyTimeoutSecs = 30;
inline constexpr std::uint64_t kPingTimeoutSecs = 30;
inline constexpr std::uint64_t kTracerouteTimeoutSecs = 90;
inline constexpr std::uint64_t kFlushTimeoutSecs = 30;
inline constexpr std::uint64_t kSetDnsTimeoutSecs = 30;

// ---- scripts ---------------------------------------------------------------

extern const std::string_view kIpConfigurationScript;
extern const std::string_view kReachabilityScript;  // $Target
extern const std::string_view kDnsLookupScript;     // $Target
extern const std::string_view kHttpsTestScript;     // $Target
extern const std::string_view kProxyScript;
extern const std::string_view kSetDnsScript;        // $Alias, $Servers

// ---- the shared routines ---------------------------------------------------

// 1 to 253 ASCII letters, digits, "-", "." and ":", not beginning with "-"
// (which a program would take as an option). No trimming.
bool is_valid_host(std::string_view text);

// The active IP configuration: the object {ok, Gateway, InterfaceAlias,
// DnsServers}, or a failure text. Blocking.
Result<JsonValue> query_ip_configuration();
// The record of this machine's configurations, chosen as the script
// chooses: the first that has an IPv4 gateway and is up, else the first.
JsonValue ip_configuration_answer_of(const std::vector<platform::IpConfiguration>& configurations);
// The script's answer read: the object itself, or the failure text.
Result<JsonValue> ip_configuration_from(const Result<JsonValue>& answer);

struct Reachability {
  bool answered = false;
  std::optional<double> ms;  // the average reply time when it answered
  bool operator==(const Reachability&) const = default;
};
// Whether `target` answered echo requests. Blocking.
Reachability probe_reachability(std::string_view target);
Reachability reachability_from(const Result<JsonValue>& answer);
// A ping run with its "rtt min/avg/max/mdev" line read: answered when it
// exited 0 and printed that line; the average is `Ms`.
Reachability reachability_from_ping(const Result<ProgramOutput>& run);
std::optional<double> ping_average_ms(std::string_view output);

// The DNS rung's lookup: the address, or a failure text.
Result<std::string> lookup_from(const Result<JsonValue>& answer);

struct HttpsTest {
  bool tcpTestSucceeded = false;
  std::optional<double> ms;
  std::optional<std::string> remoteAddress;
  bool operator==(const HttpsTest&) const = default;
};
// The HTTPS rung's test: its reading, or a failure text.
Result<HttpsTest> https_test_from(const Result<JsonValue>& answer);

// ---- the ladder ------------------------------------------------------------

ConnectivityRung gateway_rung(const Result<JsonValue>& ip_configuration,
                              const std::optional<Reachability>& probe);
ConnectivityRung dns_rung(std::string_view name, const Result<std::string>& lookup);
ConnectivityRung internet_rung(std::string_view address, const Reachability& probe);
ConnectivityRung https_rung(std::string_view host, const Result<HttpsTest>& test);
// The verdict of the four rungs (gateway, dns, internet, https).
std::string ladder_verdict(const std::vector<ConnectivityRung>& rungs);

// The four rungs and the verdict, each rung run in turn. Blocking (up to
// 100 seconds).
ConnectivityLadder connectivity_ladder_windows();
ConnectivityLadder ladder_worker_failed();

// ---- the tools -------------------------------------------------------------

TextResult text_result_from_run(const Result<ProgramOutput>& run, std::string command);

DnsInfo dns_info_from(const Result<JsonValue>& ip_configuration, std::vector<std::string> search_domains);
DnsInfo dns_info_worker();
DnsInfo dns_info_worker_failed();

ProxyState proxy_state_from(const Result<JsonValue>& answer);
ProxyState proxy_state_worker();
ProxyState proxy_state_worker_failed();

TextResult ping_worker(std::string_view host);
TextResult traceroute_worker(std::string_view host);
TextResult ping_worker_failed(std::string_view why);
TextResult traceroute_worker_failed(std::string_view why);

ActionResult flush_dns_from(const Result<ProgramOutput>& run);
ActionResult flush_dns_worker();
ActionResult flush_dns_worker_failed(std::string_view why);

// Refuses a bad or an empty server list before anything runs.
std::optional<ActionResult> set_dns_refusal(const std::vector<std::string>& servers);
ActionResult set_dns_worker(const std::vector<std::string>& servers);
ActionResult set_dns_worker_failed(std::string_view why);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable network_scripts();

}  // namespace velk::diagnostics

template <>
struct velk::json::RecordShape<velk::diagnostics::ConnectivityRung> {
  using T = velk::diagnostics::ConnectivityRung;
  static constexpr std::string_view name = "ConnectivityRung";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("label", &T::label), field("state", &T::state),
                                            field("detail", &T::detail), nullable_field("ms", &T::ms)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::ConnectivityLadder> {
  using T = velk::diagnostics::ConnectivityLadder;
  static constexpr std::string_view name = "ConnectivityLadder";
  static constexpr auto fields =
      std::tuple{field("rungs", &T::rungs), field("verdict", &T::verdict), field("scannedAt", &T::scannedAt)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::DnsInfo> {
  using T = velk::diagnostics::DnsInfo;
  static constexpr std::string_view name = "DnsInfo";
  static constexpr auto fields = std::tuple{field("servers", &T::servers), field("searchDomains", &T::searchDomains),
                                            field("primaryService", &T::primaryService)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::ProxyState> {
  using T = velk::diagnostics::ProxyState;
  static constexpr std::string_view name = "ProxyState";
  static constexpr auto fields =
      std::tuple{field("service", &T::service), field("httpEnabled", &T::httpEnabled),
                 field("httpsEnabled", &T::httpsEnabled), field("autoProxyEnabled", &T::autoProxyEnabled),
                 field("detail", &T::detail)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::TextResult> {
  using T = velk::diagnostics::TextResult;
  static constexpr std::string_view name = "TextResult";
  static constexpr auto fields = std::tuple{field("ok", &T::ok), field("text", &T::text), field("command", &T::command)};
};
