// Fuzz entry for the network readers: the bytes as a host (the rule, and
// what it admits is never an option nor holds a shell character), as the
// kernel's route table, resolv.conf, sysfs values and ping's output, and,
// when they parse as JSON, as every script answer the tools read. Nothing
// may crash; the rungs always carry one of their four states.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diagnostics/network/network.h"
#include "diagnostics/wifi/wifi.h"
#include "velk/base/json/parse.h"
#include "velk/platform/machine_text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool known_state(const velk::diagnostics::ConnectivityRung& r) {
  return r.state == "pass" || r.state == "warn" || r.state == "fail" || r.state == "unknown";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = velk::diagnostics;
  namespace t = velk::platform::text;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (d::is_valid_host(bytes)) {
    check(!bytes.empty() && bytes.size() <= 253 && bytes.front() != '-');
    check(bytes.find_first_of(" ;&|%/\\_'\"`$\t\r\n") == std::string_view::npos);
  }
  for (const auto& r : t::default_routes_from(bytes)) check(!r.gateway.empty());
  (void)t::resolv_conf_servers(bytes);
  (void)t::resolv_conf_search(bytes);
  (void)t::interface_is_up(bytes, bytes);
  const std::string speed = t::link_speed_text(bytes);
  check(speed.empty() || speed.ends_with(" Mbps"));
  (void)t::sysfs_value(bytes);
  if (auto avg = d::ping_average_ms(bytes)) check(*avg == *avg);

  auto parsed = velk::json::parse(bytes);
  if (!parsed) return 0;
  const velk::Result<velk::JsonValue> answer(*parsed);
  const auto configuration = d::ip_configuration_from(answer);
  const auto gateway = d::gateway_rung(configuration, d::reachability_from(answer));
  check(known_state(gateway));
  check(known_state(d::dns_rung("example.com", d::lookup_from(answer))));
  check(known_state(d::https_rung("example.com", d::https_test_from(answer))));
  (void)d::dns_info_from(configuration, {});
  (void)d::proxy_state_from(answer);
  const auto scan = d::wifi_scan_from(answer);
  check(!scan.note.empty() && scan.networks.empty());
  return 0;
}
