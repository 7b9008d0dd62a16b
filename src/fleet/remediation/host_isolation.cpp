/*
 * Turns the console address into command lines, splits each into a program and its arguments, and
 * hands them to the context's executor. Applying and lifting both hold the executor lock for their
 * whole sequence, so the two cannot interleave; the state lock is taken inside it, just long
 * enough to store the new value. The confirmed entry points run on the process-wide context and
 * reshape the outcome for their caller, while unconfirmed calls only get the lines that would have
 * run.
 */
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
    // Trailing blanks leave start equal to i, and no empty piece is added. For "a  b " the pieces
    // are "a" and "b": the third pass skips to the end of the line and finds nothing.
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// The rollback picks removal lines by index, so a rule added, dropped or moved in
// isolation_rule_commands needs the same change here, or a failed isolation would undo the wrong
// lines.
std::vector<std::string> remove_host_isolation() {
  return {
      "netsh advfirewall firewall delete rule name=VELK_FLEET_BLOCK_OUT",
      "netsh advfirewall firewall delete rule name=VELK_FLEET_ALLOW_C2",
      "netsh advfirewall firewall delete rule name=VELK_FLEET_ALLOW_LO",
      "wfp scaffold flush VELK_FLEET",
  };
}

namespace {

// A blank line succeeds without reaching the executor. Otherwise the first piece is the program
// and the span views the rest, which is valid only while parts lives, that is, during the exec
// call.
velk::Result<std::string> run_line(IsolationExecutor& executor, const std::string& line) {
  std::vector<std::string> parts = split_command_line(line);
  if (parts.empty()) return std::string();
  const std::span<const std::string> args(parts.data() + 1, parts.size() - 1);
  return executor.exec(parts.front(), args);
}

}  // namespace

IsolationOutcome apply_host_isolation(HostIsolationControl& control) {
  IsolationOutcome out;
  out.rules = isolation_rule_commands(control.c2_address);
  auto exec = control.executor.lock();
  if (!exec.ok()) {
    out.message = exec.error();
    return out;
  }
  // The three stars pass through the lock result, the guard and the owning pointer. The reference
  // must not outlive exec, which holds the lock until the function returns.
  IsolationExecutor& executor = ***exec;
  if (!executor.is_privileged()) {
    set_state(control, IsolationState::Unavailable);
    out.message = std::string(kIsolationNotAdmitted);
    return out;
  }
  for (std::size_t i = 0; i < out.rules.size(); ++i) {
    if (auto r = run_line(executor, out.rules[i]); !r.ok()) {
      // Undo what was applied, last first; the answer stays the failure.
      const std::vector<std::string> removal = remove_host_isolation();
      for (std::size_t j = i; j-- > 0;) (void)run_line(executor, removal[j]);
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

IsolationOutcome lift_host_isolation(HostIsolationControl& control) {
  IsolationOutcome out;
  // 1.
  out.rules = remove_host_isolation();
  // 2.
  auto exec = control.executor.lock();
  if (!exec.ok()) {
    out.message = exec.error();
    return out;
  }
  IsolationExecutor& executor = ***exec;
  // 3.
  if (!executor.is_privileged()) {
    // Unlike a refused isolation, a refused removal leaves the stored state as it was.
    out.message = "unisolate requires privilege \u2014 honest-absent";
    return out;
  }
  // 4.
  for (const std::string& line : out.rules) {
    // A failure stops here with the earlier lines already removed and not put back. The state
    // keeps its old value, and a new call starts again from the first line.
    if (auto r = run_line(executor, line); !r.ok()) {
      out.message = "unisolate failed: " + r.error();
      return out;
    }
  }
  // 5.
  set_state(control, IsolationState::Open);
  out.ok = true;
  out.message = "host network restored (isolation table flushed)";
  out.platform = std::string(kIsolationPlatform);
  return out;
}

// The platform shows only in the success summary, since a failed outcome leaves it empty; the
// lines are passed on either way.
IsolationActionResult isolation_action_result(const IsolationOutcome& outcome, std::string_view command) {
  IsolationActionResult r;
  r.ok = outcome.ok;
  r.summary = outcome.ok ? "Isolation applied (" + outcome.platform + ")." : "Isolation unavailable (honest-absent).";
  r.detail = outcome.message;
  r.command = std::string(command);
  r.rules = outcome.rules;
  return r;
}

IsolationActionResult fleet_trigger_local_isolate(bool confirmed) {
  constexpr std::string_view kName = "fleet_trigger_local_isolate";
  // Fetched before the confirmation check because even a refusal needs the configured address to
  // list its lines.
  FleetRemediationState& state = fleet_remediation_state();
  if (!confirmed) {
    IsolationOutcome refused;
    refused.message =
        "Refused: confirmed=false. Isolate host requires explicit ConfirmModal acknowledgement (core-enforced).";
    refused.rules = isolation_rule_commands(state.isolation.c2_address);
    return isolation_action_result(refused, kName);
  }
  return isolation_action_result(apply_host_isolation(state.isolation), kName);
}

IsolationActionResult fleet_trigger_local_unisolate(bool confirmed) {
  constexpr std::string_view kName = "fleet_trigger_local_unisolate";
  if (!confirmed) {
    IsolationOutcome refused;
    refused.message =
        "Refused: confirmed=false. Unisolate requires explicit ConfirmModal acknowledgement (core-enforced).";
    // The removal lines depend on no address, so this refusal never touches the process-wide
    // state.
    refused.rules = remove_host_isolation();
    return isolation_action_result(refused, kName);
  }
  return isolation_action_result(lift_host_isolation(fleet_remediation_state().isolation), kName);
}

}  // namespace velk::fleet
