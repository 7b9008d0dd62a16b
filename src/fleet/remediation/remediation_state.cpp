/*
 * Builds the process-wide remediation state with its defaults and formats the address used in
 * isolation lines and messages. The state starts open, with a loopback console address, an
 * executor that refuses, and protected folders below the home folder. That home is looked up once,
 * while the state is built, so a later change of the environment does not move those folders.
 */
#include "fleet/remediation/remediation_state.h"

#include <fmt/format.h>

#include "support/env.h"
#include "velk/platform/folders.h"
#include "velk/base/paths.h"

namespace velk::fleet {

namespace fs = std::filesystem;

std::string IpSocketAddress::ip_text() const {
  if (const auto* v4 = std::get_if<0>(&ip)) return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  const auto& g = std::get<1>(ip);
  // The longest run of two or more zero groups (the first of equal runs) is
  // written as "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  // With groups 2001, db8, 0, 0, 1, 0, 0, 1 the scan leaves best at 2 and best_len at 2, giving
  // "2001:db8::1:0:0:1". Without a run best stays -1 and matches no index.
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // One less than the run, because the loop's own increment steps over its last group.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string IpSocketAddress::text() const {
  if (ip.index() == 0) return fmt::format("{}:{}", ip_text(), port);
  // The brackets keep the colon before the port apart from those inside the address.
  return fmt::format("[{}]:{}", ip_text(), port);
}

std::string_view isolation_state_word(IsolationState s) {
  switch (s) {
    case IsolationState::Open: return "open";
    case IsolationState::Isolated: return "isolated";
    case IsolationState::Unavailable: return "unavailable";
  }
  return "unavailable";
}

velk::Result<std::string> RefusingIsolationExecutor::exec(std::string_view program, std::span<const std::string>) {
  // Nothing is started; the error names the program but not its arguments.
  return velk::err("isolation exec unavailable without privilege (refused in-process): " + std::string(program));
}

HostIsolationControl::HostIsolationControl()
    : c2_address{std::array<std::uint8_t, 4>{127, 0, 0, 1}, kDefaultC2Port},
      executor("isolation exec", std::make_unique<RefusingIsolationExecutor>()),
      state("isolation state", IsolationState::Open) {}

IsolationState read_isolation_state(HostIsolationControl& control) {
  auto g = control.state.lock();
  return g.ok() ? **g : IsolationState::Unavailable;
}

fs::path fleet_home_dir() {
  // HOME wins over USERPROFILE when both are set; with neither, paths built on the result are
  // relative to the current directory.
  if (auto home = env_value("HOME")) return utf8_path(*home);
  if (auto profile = env_value("USERPROFILE")) return utf8_path(*profile);
  return fs::path(".");
}

namespace {

FolderGuard default_folder_guard() {
  const fs::path home = fleet_home_dir();
  FolderGuard g;
  g.protected_roots = {home / "Documents", home / "Desktop", home / "Pictures"};
  return g;
}

}  // namespace

FleetRemediationState::FleetRemediationState()
    : io_velocity("io_velocity"),
      folder_guard("folder_guard", default_folder_guard()),
      snapshot_controller("snapshot controller",
                          SnapshotController{platform::folders().get(platform::KnownFolder::Temp) /
                                             "velk-snapshot-trap"}) {}

FleetRemediationState& fleet_remediation_state() {
  // Built once (concurrent first callers wait) and never destroyed, so that a
  // command thread still running at exit finds it intact.
  static FleetRemediationState* const state = new FleetRemediationState();
  return *state;
}

}  // namespace velk::fleet
