// The Network Analyzer's commands: the connectivity ladder and the network
// tools. Each runs its work as one blocking task off the dispatcher and
// answers a complete record when that task gives nothing.
#pragma once

#include <string>
#include <vector>

#include "diagnostics/network/network.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands {

diagnostics::ConnectivityLadder network_connectivity_ladder();
diagnostics::DnsInfo network_dns_info();
diagnostics::ProxyState network_proxy_state();
diagnostics::TextResult network_ping(dispatch::Arg<"host", std::string> host);
diagnostics::TextResult network_traceroute(dispatch::Arg<"host", std::string> host);
ActionResult network_flush_dns();
ActionResult network_set_dns(dispatch::Arg<"servers", std::vector<std::string>> servers);

void register_network_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
