/*
 * Checks the computer's connection step by step and runs the network tools: ping, route trace, DNS
 * settings, proxy state and cache flush. Where the platform can answer a question itself its
 * answer is used, otherwise a PowerShell script is run; functions ending in _from turn either kind
 * of result into plain data without doing any input or output, so they can be fed prepared
 * answers. The ladder collects one rung each for gateway, DNS, internet and HTTPS, and derives its
 * verdict from the rung states alone. Hosts are checked by is_valid_host before they reach a
 * program, script or socket. Failures travel as text in a Result and end up in the returned
 * records.
 */
#include "diagnostics/network/network.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "diagnostics/identity/identity.h"
#include "support/clock.h"
#include "support/env.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/tcp_client.h"

namespace velk::diagnostics {

namespace {

constexpr std::string_view kDash = kUnknown;

// Gives null both for a missing key and for a value that is not an object, so callers can query
// any parsed answer without checking its type first.
const JsonValue* member(const JsonValue& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// Only a real boolean true counts. The text "true" or the number 1 is a failure, and so is an
// answer that is not an object.
bool ok_true(const JsonValue& v) {
  const JsonValue* ok = member(v, "ok");
  return ok != nullptr && ok->is_bool() && ok->as_bool();
}

// A missing member or one of another type reads as false, so callers cannot tell it from a real
// false.
bool bool_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  return m != nullptr && m->is_bool() && m->as_bool();
}

std::optional<double> number_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_float()) return m->as_float();
  if (m->is_int()) return static_cast<double>(m->as_int());
  if (m->is_uint()) return static_cast<double>(m->as_uint());
  return std::nullopt;
}

// The failure text of a script answer that is not {ok: true}.
std::string script_failure(const JsonValue& answer, std::string_view fallback) {
  return json_text_member(answer, "__error").value_or(std::string(fallback));
}

// The only sign of a timeout is the wording of the error, so the rungs depend on runner and
// platform errors containing "timed out", in any letter case. Rewording those errors would turn an
// "unknown" rung into "fail".
bool timed_out(std::string_view failure) { return to_lower_ascii(failure).find("timed out") != std::string::npos; }

// Drops infinity and NaN, which JSON cannot represent, before a time is stored in a rung.
std::optional<double> finite(std::optional<double> v) {
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::string env_or(std::string_view variable, std::string_view fallback) {
  return env_text(variable).value_or(std::string(fallback));
}

// True when this build reads the network itself rather than through the
// scripts (the same switch for the lookup and the HTTPS probe).
bool native_network() { return platform::network_config().ip_configurations().has_value(); }

// Programs marked in_system32 are given by bare name and get their full path here; others are
// passed on unchanged. Both go through the allowlisted runner.
Result<ProgramOutput> run_tool(const platform::ToolRun& run, std::uint64_t timeout_secs) {
  const std::string program = run.in_system32 ? system32_dir(run.program) : run.program;
  return run_allowlisted_program(program, run.args, timeout_secs);
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

constexpr std::string_view kNoResponseTimedOut = "This check did not complete in time.";

}  // namespace

// ---- settings --------------------------------------------------------------

LadderSettings ladder_settings() {
  // The environment values are not checked here. Each probe applies is_valid_host to its own
  // target, so a bad override makes that rung fail instead of starting a run.
  return {env_or(kDnsProbeNameVariable, kDnsProbeName), env_or(kInternetProbeAddressVariable, kInternetProbeAddress),
          env_or(kHttpsProbeHostVariable, kHttpsProbeHost)};
}

// ---- the host rule -----------------------------------------------------------

bool is_valid_host(std::string_view text) {
  // 253 is the longest DNS name in text form. A leading dash is refused because ping and similar
  // programs would read the host as an option.
  if (text.empty() || text.size() > 253 || text.front() == '-') return false;
  // Only ASCII letters, digits, dash, dot and colon pass; the colon lets IPv6 addresses through.
  // "example.com" and "::1" are accepted, while "a b", "a,b" and a zone suffix with "%" are
  // refused. The rule limits characters only and does not prove that the text is a well-formed
  // name or address.
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// ---- IP configuration --------------------------------------------------------

JsonValue ip_configuration_answer_of(const std::vector<platform::IpConfiguration>& configurations) {
  // Puts the platform's own list into the same shape as the script's answer, so that everything
  // after ip_configuration_from handles one format.
  const platform::IpConfiguration* chosen = nullptr;
  for (const auto& c : configurations) {
    // The first interface that is up and has an IPv4 gateway wins, in the order the platform lists
    // them.
    if (c.up && c.ipv4_gateway && !c.ipv4_gateway->empty()) {
      chosen = &c;
      break;
    }
  }
  // Without such an interface the first one still supplies its alias and DNS servers. Its gateway
  // may be missing, and the gateway rung then reports a failure.
  if (chosen == nullptr && !configurations.empty()) chosen = &configurations.front();
  JsonValue gateway;
  std::string alias;
  json::Array servers;
  if (chosen != nullptr) {
    if (chosen->ipv4_gateway) gateway = JsonValue(*chosen->ipv4_gateway);
    alias = chosen->interface_name;
    for (const auto& s : chosen->dns_servers) servers.emplace_back(s);
  }
  // An empty list also answers ok:true, with a null gateway, an empty alias and no servers: the
  // read worked but found nothing. set_dns_worker relies on checking for the empty alias.
  return JsonValue::object({{"ok", true},
                            {"Gateway", std::move(gateway)},
                            {"InterfaceAlias", alias},
                            {"DnsServers", JsonValue(std::move(servers))}});
}

// Merges the two ways to fail, a runner error and a script answering without ok:true, into one
// error, so later code only has to test the Result.
Result<JsonValue> ip_configuration_from(const Result<JsonValue>& answer) {
  if (!answer) return err(answer.error());
  if (ok_true(*answer)) return *answer;
  return err(script_failure(*answer, "Get-NetIPConfiguration failed"));
}

Result<JsonValue> query_ip_configuration() {
  // A value here means that the platform reads the configuration itself, even if the list is
  // empty; only its absence leads to the script.
  if (auto configurations = platform::network_config().ip_configurations()) {
    return ip_configuration_from(ip_configuration_answer_of(*configurations));
  }
  return ip_configuration_from(powershell_run(kIpConfigurationScript, {}, kIpConfigTimeoutSecs));
}

// ---- reachability ------------------------------------------------------------

Reachability reachability_from(const Result<JsonValue>& answer) {
  if (!answer || !ok_true(*answer)) return {};
  const auto ms = number_member(*answer, "Ms");
  if (!ms) return {};
  return {true, ms};
}

std::optional<double> ping_average_ms(std::string_view output) {
  // iputils: "rtt min/avg/max/mdev = 0.048/0.049/0.050/0.001 ms"
  constexpr std::string_view kMarker = "rtt min/avg/max/mdev = ";
  // Finds the summary line by its fixed wording. For the sample above, the text after the marker
  // starts with 0.048, the first slash ends that minimum, and 0.049 is read as the average.
  const std::size_t at = output.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + kMarker.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  rest = rest.substr(slash + 1);
  double avg = 0;
  // from_chars ignores the locale, so the decimal point is always a dot, and the fixed format does
  // not accept an exponent.
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), avg, std::chars_format::fixed);
  // The number must be followed by a slash, otherwise the output was cut off and the digits may be
  // incomplete. The test against the end of the text has to come before end is dereferenced.
  if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '/') return std::nullopt;
  // from_chars also accepts "inf" and "nan", which are no usable times.
  if (!std::isfinite(avg)) return std::nullopt;
  return avg;
}

Reachability reachability_from_ping(const Result<ProgramOutput>& run) {
  // Both a zero exit status and a readable average are needed. A run that succeeded but printed
  // another summary format counts as unanswered.
  if (!run || !run->success) return {};
  const auto avg = ping_average_ms(run->stdout_text);
  if (!avg) return {};
  return {true, avg};
}

Reachability probe_reachability(std::string_view target) {
  // A refused target looks the same to the caller as a host that stayed silent, and no program or
  // script is started for it.
  if (!is_valid_host(target)) return {};
  if (auto run = platform::network_config().tool_run(platform::NetworkTool::Reachability, target)) {
    return reachability_from_ping(run_tool(*run, kReachabilityTimeoutSecs));
  }
  return reachability_from(
      powershell_run(kReachabilityScript, {ScriptArg{"Target", std::string(target)}}, kReachabilityTimeoutSecs));
}

// ---- DNS and HTTPS -----------------------------------------------------------

Result<std::string> lookup_from(const Result<JsonValue>& answer) {
  // The error text is passed on unchanged because dns_rung searches it for a timeout.
  if (!answer) return err(answer.error());
  if (ok_true(*answer)) {
    auto ip = json_text_member(*answer, "Ip");
    // A success without an address is turned into an error, so a Result that holds a value always
    // holds a non-empty address.
    if (!ip || ip->empty()) return err(std::string("empty IP"));
    return std::move(*ip);
  }
  return err(script_failure(*answer, "Resolve-DnsName failed"));
}

namespace {

Result<std::string> resolve_probe_name(const std::string& name) {
  if (!is_valid_host(name)) return err(std::string("invalid hostname"));
  // Two layers are returned: the outer optional says whether the platform does lookups at all, the
  // inner Result how this one went. A failed native lookup is final and does not fall back to the
  // script.
  if (auto found = platform::network_config().lookup_ipv4(name, std::chrono::seconds(kDnsLookupTimeoutSecs))) {
    if (!*found) return err(found->error());
    if (found->value().empty()) return err(std::string("empty IP"));
    return std::move(*found);
  }
  return lookup_from(powershell_run(kDnsLookupScript, {ScriptArg{"Target", name}}, kDnsLookupTimeoutSecs));
}

Result<HttpsTest> run_https_test(const std::string& host) {
  if (!is_valid_host(host)) return err(std::string("invalid host"));
  // Only a TCP connection to port 443 is tried. An error here ends as a "fail" or "unknown" rung,
  // while a completed test with connected set to false ends as "warn".
  if (native_network()) {
    auto reach = platform::tcp_client().reach(host, 443, std::chrono::seconds(kHttpsTestTimeoutSecs));
    if (!reach) return err(reach.error());
    return HttpsTest{reach->connected, reach->elapsed_ms, reach->address};
  }
  return https_test_from(powershell_run(kHttpsTestScript, {ScriptArg{"Target", host}}, kHttpsTestTimeoutSecs));
}

}  // namespace

Result<HttpsTest> https_test_from(const Result<JsonValue>& answer) {
  if (!answer) return err(answer.error());
  if (!ok_true(*answer)) return err(script_failure(*answer, "Test-NetConnection failed"));
  // A missing TcpTestSucceeded reads as false, and a missing time or address stays empty; neither
  // makes the whole test an error.
  return HttpsTest{bool_member(*answer, "TcpTestSucceeded"), number_member(*answer, "Ms"),
                   json_text_member(*answer, "RemoteAddress")};
}

// ---- the rungs ---------------------------------------------------------------

ConnectivityRung gateway_rung(const Result<JsonValue>& ip_configuration, const std::optional<Reachability>& probe) {
  ConnectivityRung r{"gateway", "Router / gateway", "", "", std::nullopt};
  // An unreadable configuration says nothing about the link, so the state is "unknown" and the
  // probe is ignored. A readable one without a gateway is a definite "fail".
  if (!ip_configuration) {
    r.state = "unknown";
    r.detail = "We could not read the local network configuration.";
    return r;
  }
  const auto gateway = json_text_member(*ip_configuration, "Gateway");
  if (!gateway || gateway->empty()) {
    r.state = "fail";
    r.detail = "No IPv4 default gateway on an active adapter.";
    return r;
  }
  // A probe that was not made is treated like one without an answer, so the caller must probe
  // whenever the configuration names a gateway.
  if (probe && probe->answered) {
    r.state = "pass";
    r.detail = fmt::format("Reached {}.", *gateway);
    r.ms = finite(probe->ms);
  } else {
    r.state = "fail";
    r.detail = fmt::format("Gateway {} did not respond.", *gateway);
  }
  return r;
}

ConnectivityRung dns_rung(std::string_view name, const Result<std::string>& lookup) {
  ConnectivityRung r{"dns", "DNS resolution", "", "", std::nullopt};
  if (lookup) {
    // The escaped bytes are the UTF-8 arrow between the name and its address.
    r.state = "pass";
    r.detail = fmt::format("Resolved {} \xE2\x86\x92 {}.", name, *lookup);
  } else if (timed_out(lookup.error())) {
    r.state = "unknown";
    r.detail = std::string(kNoResponseTimedOut);
  } else {
    r.state = "fail";
    r.detail = "Could not resolve a hostname.";
  }
  return r;
}

ConnectivityRung internet_rung(std::string_view address, const Reachability& probe) {
  // The address is part of the title because it can be overridden; the id stays fixed, since
  // ladder_verdict looks rungs up by it.
  ConnectivityRung r{"internet", fmt::format("Internet ({})", address), "", "", std::nullopt};
  if (probe.answered) {
    r.state = "pass";
    r.detail = "Reached the public internet by IP.";
    r.ms = finite(probe.ms);
  } else {
    r.state = "fail";
    r.detail = fmt::format("Could not reach {}.", address);
  }
  return r;
}

ConnectivityRung https_rung(std::string_view host, const Result<HttpsTest>& test) {
  ConnectivityRung r{"https", "HTTPS request", "", "", std::nullopt};
  if (test) {
    // A test that ran but did not connect is a "warn" and not a "fail", and the detail still names
    // the host and address tried.
    r.state = test->tcpTestSucceeded ? "pass" : "warn";
    r.detail = fmt::format("TCP 443 to {} ({}) succeeded={}.", host, test->remoteAddress.value_or("?"),
                           test->tcpTestSucceeded ? "true" : "false");
    r.ms = finite(test->ms);
  } else if (timed_out(test.error())) {
    r.state = "unknown";
    r.detail = std::string(kNoResponseTimedOut);
  } else {
    r.state = "fail";
    r.detail = "The HTTPS check did not succeed.";
  }
  return r;
}

// The order of the tests decides the verdict, from the most specific finding to a general count,
// and the first match returns. Moving the gateway tests up would report a missing local link
// although a remote check had passed.
std::string ladder_verdict(const std::vector<ConnectivityRung>& rungs) {
  const auto state_of = [&](std::string_view id) -> std::string_view {
    for (const auto& r : rungs) {
      if (r.id == id) return r.state;
    }
    // A rung that is absent gives an empty state, which equals none of the four and so counts as
    // not passed.
    return {};
  };
  std::size_t fails = 0, unknowns = 0, passes = 0;
  for (const auto& r : rungs) {
    if (r.state == "fail") ++fails;
    if (r.state == "unknown") ++unknowns;
    if (r.state == "pass") ++passes;
  }
  // Full connectivity only when every rung passed: a "warn" rung (the TCP
  // test did not succeed) is no healthy HTTPS.
  if (fails == 0 && unknowns == 0 && passes == rungs.size() && !rungs.empty()) {
    return "Full connectivity \xE2\x80\x94 link, DNS and HTTPS all healthy.";
  }
  const std::string_view gateway = state_of("gateway");
  // Many routers ignore ping, so a gateway that did not pass is outweighed by any later rung that
  // did.
  if (gateway != "pass" && (state_of("dns") == "pass" || state_of("internet") == "pass" || state_of("https") == "pass")) {
    return "Partial connectivity \xE2\x80\x94 a remote check succeeded, but the local gateway check did not. This is "
           "not proof the machine is offline, and it is not a clean bill of health.";
  }
  // At this point either the gateway passed or no remote rung did, so a passed internet rung
  // implies a passed gateway, and name resolution is the remaining fault.
  if (state_of("internet") == "pass" && state_of("dns") == "fail") {
    return "Internet reachable but DNS is broken \xE2\x80\x94 switch DNS servers.";
  }
  if (gateway == "unknown") {
    return "Local network could not be checked. Other stages are listed below \xE2\x80\x94 none of this is invented.";
  }
  if (gateway == "fail") return "No local link \xE2\x80\x94 check Wi-Fi/Ethernet before anything else.";
  // For example, a passed gateway with DNS unknown and both internet and HTTPS failed gives "2
  // stage(s) failing, 1 not checked".
  return fmt::format("{} stage(s) failing, {} not checked \xE2\x80\x94 work down the ladder from the top.", fails,
                     unknowns);
}

// Runs the probes one after another on the calling thread, so slow steps add up their timeouts. A
// failed rung does not stop the ones below it, because the verdict needs them all.
ConnectivityLadder connectivity_ladder_windows() {
  const LadderSettings settings = ladder_settings();
  ConnectivityLadder ladder;
  // 1. Gateway.
  const Result<JsonValue> configuration = query_ip_configuration();
  // Stays empty when there is no gateway to probe; gateway_rung then decides from the
  // configuration alone.
  std::optional<Reachability> gateway_probe;
  if (configuration) {
    if (auto gateway = json_text_member(*configuration, "Gateway"); gateway && !gateway->empty()) {
      gateway_probe = probe_reachability(*gateway);
    }
  }
  ladder.rungs.push_back(gateway_rung(configuration, gateway_probe));
  // 2. DNS.
  ladder.rungs.push_back(dns_rung(settings.dnsProbeName, resolve_probe_name(settings.dnsProbeName)));
  // 3. Internet by address.
  ladder.rungs.push_back(
      internet_rung(settings.internetProbeAddress, probe_reachability(settings.internetProbeAddress)));
  // 4. HTTPS port.
  ladder.rungs.push_back(https_rung(settings.httpsProbeHost, run_https_test(settings.httpsProbeHost)));
  // 5. Verdict; 6. time.
  ladder.verdict = ladder_verdict(ladder.rungs);
  // The time is taken after the last probe, so it marks the end of the scan.
  ladder.scannedAt = now_rfc3339_exact();
  return ladder;
}

// Has no rungs and sets the verdict itself, as ladder_verdict would describe an empty list as zero
// failing stages.
ConnectivityLadder ladder_worker_failed() { return {{}, "unknown", now_rfc3339_exact()}; }

// ---- the tools -----------------------------------------------------------------

TextResult text_result_from_run(const Result<ProgramOutput>& run, std::string command) {
  if (!run) return {false, run.error(), std::move(command)};
  // Both streams are kept even when the program failed, since its output usually explains the
  // failure. Trimming removes the added line break when one stream is empty.
  const std::string both = run->stdout_text + "\n" + run->stderr_text;
  return {run->success, std::string(trim_white_space(both)), std::move(command)};
}

DnsInfo dns_info_from(const Result<JsonValue>& ip_configuration, std::vector<std::string> search_domains) {
  DnsInfo info;
  if (!ip_configuration) {
    // The error takes the place of the service name, and both lists stay empty; the given search
    // domains are not used in this case.
    info.primaryService = "Unavailable: " + ip_configuration.error();
    return info;
  }
  // Anything but an array leaves the server list empty, and entries that are not text are skipped
  // without an error.
  if (const JsonValue* servers = member(*ip_configuration, "DnsServers"); servers != nullptr && servers->is_array()) {
    for (const JsonValue& s : servers->as_array()) {
      if (s.is_string()) info.servers.push_back(s.as_string());
    }
  }
  info.searchDomains = std::move(search_domains);
  // What is shown as the primary service is the interface alias, or the shared placeholder when
  // there is none.
  info.primaryService = json_text_member(*ip_configuration, "InterfaceAlias").value_or(std::string(kDash));
  return info;
}

DnsInfo dns_info_worker() {
  return dns_info_from(query_ip_configuration(),
                       platform::network_config().dns_search_domains().value_or(std::vector<std::string>{}));
}

DnsInfo dns_info_worker_failed() { return {{}, {}, "Unavailable: DNS worker failed."}; }

// Both kinds of failure give all flags as false together with an "Unavailable" text, so that text
// is what separates an unread state from a proxy that is switched off.
ProxyState proxy_state_from(const Result<JsonValue>& answer) {
  if (!answer) return {"Internet Settings", false, false, false, "Unavailable: " + answer.error()};
  if (!ok_true(*answer)) {
    return {"Internet Settings", false, false, false, "Unavailable: " + script_failure(*answer, "registry read failed")};
  }
  // ProxyEnable must arrive as a boolean; a raw registry number such as 1 would read as false.
  const bool enabled = bool_member(*answer, "ProxyEnable");
  return {"Internet Settings (HKCU)", enabled, enabled, bool_member(*answer, "Auto"),
          fmt::format("ProxyEnable={}; ProxyServer='{}'; AutoConfigURL='{}'.", enabled ? "true" : "false",
                      json_text_member(*answer, "ProxyServer").value_or(""),
                      json_text_member(*answer, "AutoConfigURL").value_or(""))};
}

ProxyState proxy_state_worker() { return proxy_state_from(powershell_run(kProxyScript, {}, kProxyTimeoutSecs)); }

ProxyState proxy_state_worker_failed() { return {"", false, false, false, "Unavailable: proxy worker failed."}; }

namespace {

TextResult tool_worker(platform::NetworkTool tool, std::string_view given, std::string_view refused_command,
                       std::uint64_t timeout_secs) {
  // Trimming comes before the check because the host rule refuses blanks; a pasted " example.com "
  // is therefore accepted and used without them.
  const std::string host(trim_white_space(given));
  if (!is_valid_host(host)) {
    // The fixed command name is shown on refusal, as no real command line exists yet. After a run
    // the platform's own display text is used instead.
    return {false, "Refused: host must be a hostname or IP (no shell metacharacters).", std::string(refused_command)};
  }
  auto run = platform::network_config().tool_run(tool, host);
  if (!run) return {false, "Refused: no program for this check.", std::string(refused_command)};
  return text_result_from_run(run_tool(*run, timeout_secs), run->shown);
}

}  // namespace

TextResult ping_worker(std::string_view host) {
  return tool_worker(platform::NetworkTool::Ping, host, "ping", kPingTimeoutSecs);
}

TextResult traceroute_worker(std::string_view host) {
  return tool_worker(platform::NetworkTool::Trace, host, "tracert", kTracerouteTimeoutSecs);
}

TextResult ping_worker_failed(std::string_view why) {
  return {false, fmt::format("Ping worker failed: {}", why), "ping"};
}

TextResult traceroute_worker_failed(std::string_view why) {
  return {false, fmt::format("Traceroute worker failed: {}", why), "traceroute"};
}

// Separates three outcomes: the program could not be run, it ran and succeeded, or it ran and
// reported failure. In the last two the program's own output is kept as the detail.
ActionResult flush_dns_from(const Result<ProgramOutput>& run) {
  constexpr std::string_view kCommand = "ipconfig /flushdns";
  if (!run) return {false, "ipconfig failed.", run.error(), std::string(kCommand)};
  const std::string detail(trim_white_space(run->stdout_text + "\n" + run->stderr_text));
  if (run->success) return {true, "DNS resolver cache flushed.", detail, std::string(kCommand)};
  return {false, "ipconfig /flushdns did not succeed.", detail, std::string(kCommand)};
}

ActionResult flush_dns_worker() {
  return flush_dns_from(run_allowlisted_program(system32_dir("ipconfig.exe"), {"/flushdns"}, kFlushTimeoutSecs));
}

ActionResult flush_dns_worker_failed(std::string_view why) {
  return {false, "Flush DNS worker failed.", std::string(why), "flushdns"};
}

std::optional<ActionResult> set_dns_refusal(const std::vector<std::string>& servers) {
  constexpr std::string_view kCommand = "Set-DnsClientServerAddress";
  constexpr std::string_view kRefused = "Refused: DNS server address failed validation.";
  // An empty list would reach Set-DnsClientServerAddress as an empty
  // -ServerAddresses and change the interface's servers unpredictably.
  if (servers.empty()) {
    return ActionResult{false, std::string(kRefused), "no DNS server address given", std::string(kCommand)};
  }
  // The first bad entry refuses the whole list, so a change is never made with only some of the
  // servers. The host rule also excludes commas, which lets set_dns_worker join the entries with
  // them.
  for (const std::string& s : servers) {
    if (!is_valid_host(s)) return ActionResult{false, std::string(kRefused), "bad entry: " + s, std::string(kCommand)};
  }
  return std::nullopt;
}

ActionResult set_dns_worker(const std::vector<std::string>& servers) {
  // The list is checked before anything is queried or changed.
  if (auto refused = set_dns_refusal(servers)) return std::move(*refused);
  const Result<JsonValue> configuration = query_ip_configuration();
  std::optional<std::string> alias;
  if (configuration) alias = json_text_member(*configuration, "InterfaceAlias");
  // An unreadable configuration and an empty alias end the same way: without a named interface
  // nothing is changed.
  if (!alias || alias->empty()) {
    return {false, "No active interface alias for DNS change.",
            "Unavailable: Get-NetIPConfiguration did not yield InterfaceAlias.", "Set-DnsClientServerAddress"};
  }
  const std::string list = joined(servers, ",");
  // This text is only for display. The script receives the alias and the list as separate
  // arguments, so an alias with spaces needs no quoting here.
  const std::string command = fmt::format("Set-DnsClientServerAddress -InterfaceAlias {} -ServerAddresses {}", *alias, list);
  const Result<JsonValue> answer =
      powershell_run(kSetDnsScript, {ScriptArg{"Alias", *alias}, ScriptArg{"Servers", list}}, kSetDnsTimeoutSecs);
  // A runner error and a script that answered without ok:true have different messages; in the
  // second case the script's own __error becomes the detail.
  if (!answer) return {false, "Set-DnsClientServerAddress failed.", answer.error(), command};
  if (ok_true(*answer)) {
    return {true, fmt::format("DNS servers for \xE2\x80\x9C{}\xE2\x80\x9D set to {}.", *alias, joined(servers, ", ")),
            json_text_member(*answer, "Detail").value_or(""), command};
  }
  return {false, "Setting DNS servers failed \xE2\x80\x94 no change confirmed.",
          json_text_member(*answer, "__error").value_or(""), command};
}

ActionResult set_dns_worker_failed(std::string_view why) {
  return {false, "Set DNS worker failed.", std::string(why), "setdns"};
}

}  // namespace velk::diagnostics
