/*
 * Cuts the host off from the network through the system firewall and lifts that again after a
 * deadline. host_isolation_commands supplies matching apply and release commands for each
 * platform, and LauncherIsolationRunner executes one of them. expire_isolation runs the release
 * set once the record's deadline has passed, then marks the record and writes to the journal.
 */
#include "dravik/isolation.h"

#include "support/env.h"
#include "velk/platform/clock.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/process_identity.h"
#include "velk/platform/process_launcher.h"
#include "velk/base/paths.h"

namespace velk::dravik {

namespace {

// Applies to each command separately, not to a whole set.
constexpr std::uint64_t kFirewallTimeoutSecs = 30;

// Both chains drop by default and accept loopback, so local connections keep working. The rules
// live in a table of their own, which lets the release command delete that table without touching
// other rules.
std::string nft_script() {
  return "add table inet velk_isolate\n"
         "add chain inet velk_isolate in { type filter hook input priority -100; policy drop; }\n"
         "add chain inet velk_isolate out { type filter hook output priority -100; policy drop; }\n"
         "add rule inet velk_isolate in iif lo accept\n"
         "add rule inet velk_isolate out oif lo accept\n";
}

// Looks only in fixed system folders and never searches PATH. An unknown program name leaves the
// candidate list empty and yields no path.
std::optional<std::string> program_path(const std::string& program) {
  std::vector<std::string> candidates;
  if (program == "nft") candidates = {"/usr/sbin/nft", "/sbin/nft"};
  if (program == "pfctl") candidates = {"/sbin/pfctl"};
  if (program == "netsh") {
    candidates = {platform::process_launcher().windows_directory() + "\\System32\\netsh.exe"};
  }
  for (const std::string& c : candidates) {
    platform::EntryKind kind = platform::EntryKind::Missing;
    if (!platform::entry_kind(utf8_path(c), kind) && kind == platform::EntryKind::Regular) return c;
  }
  return std::nullopt;
}

}  // namespace

IsolationCommandSets host_isolation_commands(std::uint8_t platform) {
  if (platform == kIsolationLinux) {
    return {.apply = {{.program = "nft", .arguments = {"-f", "-"}, .standard_input = nft_script()}},
            .release = {{.program = "nft", .arguments = {"delete", "table", "inet", "velk_isolate"},
                         .standard_input = std::nullopt}}};
  }
  // Windows has no separate table to remove. Release sets the outbound policy back to allow and
  // keeps inbound blocked.
  if (platform == kIsolationWindows) {
    return {.apply = {{.program = "netsh",
                       .arguments = {"advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,blockoutbound"},
                       .standard_input = std::nullopt}},
            .release = {{.program = "netsh",
                         .arguments = {"advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,allowoutbound"},
                         .standard_input = std::nullopt}}};
  }
  // Every other platform code ends up here. In pf the last matching rule normally wins, but
  // "quick" stops at once, so loopback passes despite the block rule. Release turns pf off.
  return {.apply = {{.program = "pfctl",
                     .arguments = {"-e", "-f", "-"},
                     .standard_input = std::string("block drop all\npass quick on lo0 all\n")}},
          .release = {{.program = "pfctl", .arguments = {"-d"}, .standard_input = std::nullopt}}};
}

Status LauncherIsolationRunner::run(const IsolationCommand& command) {
  // Without this variable set to exactly "1", no command is run, whatever the caller's privilege.
  if (env_value(kIsolationEnableVariable).value_or("") != "1") return err("host isolation is not enabled");
  if (!platform::process_identity().is_privileged()) return err("host isolation needs administrator privilege");
  const std::optional<std::string> program = program_path(command.program);
  if (!program) return err(command.program + " was not found in the system folders");
  const platform::LaunchOutcome outcome = platform::process_launcher().run(
      platform::LaunchRequest{*program, command.arguments, kFirewallTimeoutSecs, command.standard_input});
  // The outcome is checked in this order because an exit code says something only about a process
  // that started and finished.
  if (outcome.start_error) return err(command.program + ": " + *outcome.start_error);
  if (outcome.timed_out) return err(command.program + " did not finish in time");
  if (outcome.exit_code != 0) {
    return err(command.program + " exited with " + std::to_string(outcome.exit_code) + ": " + outcome.stderr_bytes);
  }
  return {};
}

// Returns success without doing anything when the deadline is still ahead or the record is already
// released, so it can be called repeatedly. The deadline uses the monotonic clock, which
// wall-clock changes do not move; now_ms serves only the journal entry.
Status expire_isolation(IsolationRecord& record, mosk::ActionJournal& journal, std::uint64_t now_ms) {
  std::uint8_t platform_code = 0;
  std::shared_ptr<IsolationRunner> runner;
  {
    std::lock_guard guard(record.lock);
    if (record.released) return {};
    if (platform::clock().monotonic_now() < record.deadline) return {};
    platform_code = record.platform;
    // The copied pointer keeps the runner alive while the lock is not held. The commands run
    // unlocked because each may take up to the full timeout.
    runner = record.runner;
  }
  if (!runner) return err("no isolation runner");
  for (const IsolationCommand& command : host_isolation_commands(platform_code).release) {
    // A failed command returns with `released` still false, so a later call tries the release
    // again.
    if (Status ran = runner->run(command); !ran) return ran;
  }
  {
    std::lock_guard guard(record.lock);
    // Another caller may have finished while the lock was free. Testing again lets only one of
    // them write the journal entry.
    if (record.released) return {};
    record.released = true;
  }
  mosk::append_chained_action(journal, now_ms, "host_isolation_released", 0, "timeout");
  return {};
}

}  // namespace velk::dravik
