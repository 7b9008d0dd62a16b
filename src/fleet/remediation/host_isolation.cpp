#include "fleet/remediation/host_isolation.h"

#include <span>

namespace velk::fleet {

namespace {

void set_state(HostIsolationControl& control, IsolationState s) {
  if (auto g = control.state.lock(); g.ok()) **g = s;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<std::string> isolation_rule_commands(const IpSocketAddress& server) {
  const std::string ip = server.ip_text();
  const std::string port = std::to_string(server.port);
  return {
      "netsh advfirewall firewall add rule name=VELK_FLEET_BLOCK_OUT dir=out action=block enable=yes",
      "netsh advfirewall firewall add rule name=VELK_FLEET_ALLOW_C2 dir=out action=allow protocol=TCP remoteip=" +
          ip + " remoteport=" + port,
      "netsh advfirewall firewall add rule name=VELK_FLEET_ALLOW_LO dir=out action=allow remoteip=127.0.0.1",
      "wfp scaffold allow " + ip + ":" + port + " + loopback; block remainder",
  };
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

IsolationOutcome apply_host_isolation(HostIsolationControl& control) {
  IsolationOutcome out;
  out.rules = isolation_rule_commands(control.c2_address);
  auto exec = control.executor.lock();
  if (!exec.ok()) {
    out.message = exec.error();
    return out;
  }
  IsolationExecutor& executor = ***exec;
  if (!executor.is_privileged()) {
    set_state(control, IsolationState::Unavailable);
    out.message = std::string(kIsolationNotAdmitted);
    return out;
  }
  for (const std::string& line : out.rules) {
    std::vector<std::string> parts = split_command_line(line);
    if (parts.empty()) continue;
    const std::span<const std::string> args(parts.data() + 1, parts.size() - 1);
    if (auto r = executor.exec(parts.front(), args); !r.ok()) {
      set_state(control, IsolationState::Unavailable);
      out.message = "rule apply failed: " + r.error();
      return out;
    }
  }
  set_state(control, IsolationState::Isolated);
  out.ok = true;
  out.message = "host isolated; allow lo + C2 " + control.c2_address.text();
  out.platform = std::string(kIsolationPlatform);
  return out;
}

}  // namespace velk::fleet
