/*
 * Serves a fixed menu of maintenance hints and turns an action id into at most one ipconfig run. A
 * request is looked up first in a table of DNS actions; a match goes through the program runner,
 * and its outcome and captured text become the ActionResult. An id without a DNS row is answered
 * from a second list or as unknown, and starts no program. No state is kept between calls. Nothing
 * links the menu's actionId strings to the DNS table, so the two must be kept equal by hand.
 */
#include "diagnostics/optimize/optimize.h"

#include "shell/process_runner/program_runner.h"
#include "velk/base/text.h"

namespace velk::diagnostics {

std::vector<OptimizeInsight> optimize_insights() {
  return {
      {"dns", "Flush DNS cache", "Runs `ipconfig /flushdns` (same mutation as Network Analyzer).", "dns_flush",
       "Safe; fixes stale DNS after network changes."},
      {"dns_register", "Re-register DNS",
       "Runs `ipconfig /registerdns` so this host refreshes its DNS registration with the configured servers.",
       "dns_register", "Mild; useful after domain/VPN DNS changes."},
      {"purge", "Memory purge \xE2\x80\x94 not offered",
       "VELK never runs RAM-cleaner / standby-list theatre. Target confirmed runaway processes in Performance when "
       "evidence supports it.",
       std::nullopt, "Doctrine (Part Three B3) \xE2\x80\x94 NotApplicable; no purge action."},
      {"spotlight", "Rebuild search index",
       "Windows Search index rebuild is a separate maintenance path (Indexing Options / service). Not wired here to "
       "avoid silent destructive index wipes.",
       std::nullopt, "NotApplicable in Optimize \xE2\x80\x94 use OS Indexing Options when search is broken."},
      {"acl", "Home-folder ACL reset",
       "macOS home ACL repair does not apply on Windows. NTFS permission repair belongs in a deliberate Disk/Policy "
       "workflow, not a one-click boost.",
       std::nullopt, "NotApplicable on Windows."},
  };
}

namespace {

struct DnsAction {
  // The views point at string literals, which live for the whole program, so the constexpr table
  // owns no text.
  std::string_view id, argument;
  std::uint64_t timeout_secs;
  std::string_view command, done, not_done;
};

constexpr DnsAction kDnsActions[] = {
    {"dns_flush", "/flushdns", 30, "ipconfig /flushdns", "DNS resolver cache flushed.",
     "ipconfig /flushdns did not succeed."},
    {"dns_register", "/registerdns", 60, "ipconfig /registerdns", "DNS re-registration requested.",
     "ipconfig /registerdns did not succeed."},
};

// Matched against action ids, not the menu's row ids: "memory_purge" is answered here, while the
// row id "purge" falls through to unknown.
constexpr std::string_view kNotApplicable[] = {"memory_purge", "spotlight", "home_acl_reset"};

ActionResult run_dns_action(const DnsAction& a) {
  auto run = run_allowlisted_program(system32_dir("ipconfig.exe"), {std::string(a.argument)}, a.timeout_secs);
  // No run at all, so the runner's error becomes the detail; an ipconfig that ran but failed is
  // handled below through `success`.
  if (!run) return {false, "ipconfig failed.", run.error(), std::string(a.command)};
  // The newline keeps the two streams apart, and trimming removes it again when either one is
  // empty.
  const std::string output = run->stdout_text + "\n" + run->stderr_text;
  return {run->success, std::string(run->success ? a.done : a.not_done), std::string(trim_white_space(output)),
          std::string(a.command)};
}

}  // namespace

ActionResult optimize_run(std::string_view action_id) {
  for (const DnsAction& a : kDnsActions) {
    if (a.id == action_id) return run_dns_action(a);
  }
  const std::string id(action_id);
  for (std::string_view na : kNotApplicable) {
    if (na == action_id) {
      return {false, "'" + id + "' is NotApplicable on Windows.",
              "See Optimize insights \xE2\x80\x94 those actions are macOS-only or intentionally unwired.", id};
    }
  }
  return {false, "Unknown optimize action '" + id + "'.", "", id};
}

}  // namespace velk::diagnostics
