/*
 * Each command passes one diagnostics worker to join_blocking and moves the finished record out.
 * If the join fails, a matching diagnostics function builds the record instead, so callers get the
 * same type either way. Ping, traceroute, DNS flush and DNS set include the join error's
 * description in that record; the ladder, DNS info and proxy state do not.
 */
#include "commands/network/network_commands.h"

#include "dispatch/runtime.h"

namespace velk::commands {

namespace d = velk::diagnostics;

diagnostics::ConnectivityLadder network_connectivity_ladder() {
  auto done = dispatch::join_blocking([] { return d::connectivity_ladder_windows(); });
  if (!done) return d::ladder_worker_failed();
  return std::move(*done);
}

diagnostics::DnsInfo network_dns_info() {
  auto done = dispatch::join_blocking([] { return d::dns_info_worker(); });
  if (!done) return d::dns_info_worker_failed();
  return std::move(*done);
}

diagnostics::ProxyState network_proxy_state() {
  auto done = dispatch::join_blocking([] { return d::proxy_state_worker(); });
  if (!done) return d::proxy_state_worker_failed();
  return std::move(*done);
}

diagnostics::TextResult network_ping(dispatch::Arg<"host", std::string> host) {
  // The task captures its own copy of the host, so it does not refer back to the decoded argument.
  auto done = dispatch::join_blocking([h = std::string(*host)] { return d::ping_worker(h); });
  if (!done) return d::ping_worker_failed(done.error().describe());
  return std::move(*done);
}

diagnostics::TextResult network_traceroute(dispatch::Arg<"host", std::string> host) {
  auto done = dispatch::join_blocking([h = std::string(*host)] { return d::traceroute_worker(h); });
  if (!done) return d::traceroute_worker_failed(done.error().describe());
  return std::move(*done);
}

ActionResult network_flush_dns() {
  auto done = dispatch::join_blocking([] { return d::flush_dns_worker(); });
  if (!done) return d::flush_dns_worker_failed(done.error().describe());
  return std::move(*done);
}

ActionResult network_set_dns(dispatch::Arg<"servers", std::vector<std::string>> servers) {
  // The list is copied into the task unchecked, even when empty; no validation happens at this
  // level.
  auto done = dispatch::join_blocking([s = std::vector<std::string>(*servers)] { return d::set_dns_worker(s); });
  if (!done) return d::set_dns_worker_failed(done.error().describe());
  return std::move(*done);
}

}  // namespace velk::commands
