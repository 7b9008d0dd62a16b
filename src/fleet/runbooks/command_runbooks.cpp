/*
 * Starts macOS repair tools by runbook id and turns each outcome into an ActionResult with a
 * summary, a trimmed detail and a command text for display. run_command_runbook picks the branch;
 * the helpers start programs through run_program or capture_stdout, and both put the path to the
 * Windows rule before any runner sees it. A refusal is an ordinary error value, so it travels the
 * same way as a failed start. The catalogue is separate data, tied to the branches by the id
 * strings alone.
 */
#include "fleet/runbooks/command_runbooks.h"

#include <utility>

#include "diagnostics/identity/identity.h"
#include "support/env.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::fleet {

namespace {

// Handed to the runner for each program on its own, so a runbook of two programs may use up two
// such limits. capture_stdout passes no limit.
constexpr std::uint64_t kRunbookTimeoutSecs = 30;
constexpr std::string_view kFailedToRun = "Command failed to run.";
// For a program that did start but reported no success; kFailedToRun is for an error in place of a
// run.
constexpr std::string_view kDidNotComplete = "Command did not complete — admin may be required.";

// These programs are macOS tools and would repair this machine, not the one
// the runbook is for, if this machine's own runner started them. They are
// judged by the Windows rule alone, as pure text, before the runner is asked.
bool windows_rule_admits(std::string_view program) { return windows_allowlist_admits(program, windows_root()); }

// Returns the refusal as an error, so program_run_result shows its text as the detail under
// "Command failed to run.".
Result<ProgramOutput> run_program(std::string_view program, const std::vector<std::string>& args) {
  if (!windows_rule_admits(program)) return err(refusal_text(program));
  return run_allowlisted_program(program, args, kRunbookTimeoutSecs);
}

// A refused program reads as one that printed nothing; renew_dhcp then gets the fallback interface
// from route_interface.
std::string capture_stdout(std::string_view program, const std::vector<std::string>& args) {
  if (!windows_rule_admits(program)) return {};
  return diagnostics::run_capture_stdout(program, args);
}

std::string stderr_of(const Result<ProgramOutput>& run) { return run ? run->stderr_text : std::string(); }

// Two programs, the second whatever the first gave.
ActionResult run_two(std::string_view first, const std::vector<std::string>& first_args, std::string_view second,
                     const std::vector<std::string>& second_args, std::string success_text, std::string command) {
  const Result<ProgramOutput> a = run_program(first, first_args);
  // Runs even when the first was refused or failed: a failing dscacheutil in flush_dns does not
  // keep killall from being tried.
  const Result<ProgramOutput> b = run_program(second, second_args);
  return two_program_result(a, b, std::move(success_text), std::move(command));
}

ActionResult renew_dhcp() {
  const std::string iface = route_interface(capture_stdout("/sbin/route", {"-n", "get", "default"}));
  // The interface goes to the program as an argument of its own; the joined text is for display.
  // With no route output it reads "ipconfig set en0 DHCP".
  return program_run_result(run_program("/usr/sbin/ipconfig", {"set", iface, "DHCP"}), "DHCP lease renewed.",
                            "ipconfig set " + iface + " DHCP");
}

ActionResult rebuild_mail() {
  const std::string mail_folder = env_value("HOME").value_or(std::string()) + "/Library/Mail";
  const Result<ProgramOutput> find =
      run_program("/usr/bin/find", {mail_folder, "-name", "Envelope Index", "-maxdepth", "3"});
  // Reads the output whether or not the run reported success, so a path printed before a partial
  // failure still counts. Without a line break, substr gets npos and keeps the whole text. The
  // view points into the result, which must outlive it.
  const std::string_view first_line =
      find ? std::string_view(find->stdout_text).substr(0, find->stdout_text.find('\n')) : std::string_view();
  // Reached for an empty output and equally for a refused or failed start, whose error text is not
  // shown here.
  if (first_line.empty()) {
    return command_action_result(false, "No Mail envelope index found.", "Mail may not be configured on this account.",
                                 "find ~/Library/Mail -name 'Envelope Index'");
  }
  const std::string found(first_line);
  // The suffix goes on the full path, so the file stays in its folder: "V1/Envelope Index" becomes
  // "V1/Envelope Index.ostel-bak". The catalogue's undo text relies on that.
  const std::string backup = found + ".ostel-bak";
  return program_run_result(run_program("/bin/mv", {found, backup}),
                            "Mail envelope index moved aside — Mail rebuilds on next launch.",
                            "mv \"" + found + "\" \"" + backup + "\"");
}

ActionResult run_one(std::string_view program, const std::vector<std::string>& args, std::string success_text,
                     std::string command) {
  return program_run_result(run_program(program, args), std::move(success_text), std::move(command));
}

}  // namespace

std::vector<CommandRunbook> command_runbook_catalogue() {
  // Each id must equal one tested in run_command_runbook, or the listed runbook answers "Unknown
  // runbook.". The last value, needsAdmin, is not consulted by a run.
  return {
      {"flush_dns", "Flush DNS cache",
       "Clears the DNS resolver cache and restarts mDNSResponder so stale lookups are discarded.",
       "Automatic — the cache repopulates from live queries.", true},
      {"renew_dhcp", "Renew DHCP lease", "Releases and renews the IP address on the primary network service.",
       "Automatic — a new lease is requested from the router.", true},
      {"rebuild_spotlight", "Rebuild Spotlight index", "Erases and rebuilds the Spotlight index on the boot volume.",
       "Automatic — the index rebuilds in the background (temporary high CPU).", true},
      {"reset_bluetooth", "Reset Bluetooth module",
       "Restarts the Bluetooth daemon (bluetoothd) to recover pairing/audio issues.",
       "Automatic — the daemon relaunches and devices reconnect.", true},
      {"reset_dock", "Restart Dock & Finder", "Restarts the Dock and Finder to clear UI glitches and stuck icons.",
       "Automatic — both relaunch immediately.", false},
      {"reset_launchservices", "Reset Launch Services",
       "Rebuilds the “Open With” database to fix duplicate or wrong default-app entries.",
       "Automatic — the database rebuilds from installed apps.", false},
      {"reset_printing", "Clear print queue", "Cancels all pending print jobs across every printer.",
       "None — cancelled jobs must be re-sent.", false},
      {"rebuild_mail", "Rebuild Mail envelope index",
       "Moves Mail's envelope index aside so Mail rebuilds it on next launch.",
       "Restore the renamed Envelope Index file from ~/Library/Mail.", false},
  };
}

// Trimming here lets callers join two outputs with a line break unchecked: two empty outputs give
// "\n", which becomes an empty detail.
ActionResult command_action_result(bool ok, std::string summary, std::string_view detail, std::string command) {
  return ActionResult{ok, std::move(summary), std::string(trim_white_space(detail)), std::move(command)};
}

ActionResult program_run_result(const Result<ProgramOutput>& run, std::string success_text, std::string command) {
  if (!run) return command_action_result(false, std::string(kFailedToRun), run.error(), std::move(command));
  std::string summary = run->success ? std::move(success_text) : std::string(kDidNotComplete);
  return command_action_result(run->success, std::move(summary), run->stdout_text + "\n" + run->stderr_text,
                               std::move(command));
}

ActionResult two_program_result(const Result<ProgramOutput>& first, const Result<ProgramOutput>& second,
                                std::string success_text, std::string command) {
  const bool ok = first && first->success;
  // Tells the first program's two failures apart. If the first is refused and the second succeeds,
  // ok is false, the summary is "Command failed to run." and the detail holds only the second's
  // error output.
  std::string summary = ok ? std::move(success_text) : std::string(first ? kDidNotComplete : kFailedToRun);
  return command_action_result(ok, std::move(summary), stderr_of(first) + "\n" + stderr_of(second), std::move(command));
}

std::string route_interface(std::string_view route_output) {
  for (std::string_view line : split(route_output, '\n')) {
    const std::string_view rest = trim_white_space(line);
    if (!rest.starts_with("interface:")) continue;
    // starts_with has proved that a colon exists. "interface: en5" leaves " en5"; the next line
    // cuts at a further colon, so "interface: a:b" gives "a".
    std::string_view after = rest.substr(rest.find(':') + 1);
    after = after.substr(0, after.find(':'));
    return std::string(trim_white_space(after));
  }
  // Reached when no line matches, as with an empty report. A matching line with nothing after its
  // colon returns an empty text instead.
  return "en0";
}

ActionResult run_command_runbook(std::string_view id) {
  if (id == "flush_dns")
    return run_two("/usr/bin/dscacheutil", {"-flushcache"}, "/usr/bin/killall", {"-HUP", "mDNSResponder"},
                   "DNS cache flushed.", "dscacheutil -flushcache; killall -HUP mDNSResponder");
  if (id == "renew_dhcp") return renew_dhcp();
  if (id == "rebuild_spotlight")
    return run_one("/usr/sbin/mdutil", {"-E", "/"}, "Spotlight reindex requested.", "mdutil -E /");
  if (id == "reset_bluetooth")
    return run_one("/usr/bin/killall", {"bluetoothd"}, "Bluetooth daemon restarted.", "killall bluetoothd");
  if (id == "reset_dock")
    return run_two("/usr/bin/killall", {"Dock"}, "/usr/bin/killall", {"Finder"}, "Dock and Finder restarted.",
                   "killall Dock; killall Finder");
  if (id == "reset_launchservices")
    return run_one(
        "/System/Library/Frameworks/CoreServices.framework/Versions/A/Frameworks/"
        "LaunchServices.framework/Versions/A/Support/lsregister",
        {"-kill", "-r", "-domain", "local", "-domain", "system", "-domain", "user"},
        "Launch Services database rebuilt.", "lsregister -kill -r -domain local -domain system -domain user");
  if (id == "reset_printing") return run_one("/usr/bin/cancel", {"-a", "-x"}, "Print queues cleared.", "cancel -a -x");
  if (id == "rebuild_mail") return rebuild_mail();
  // The empty command shows that nothing was started.
  return command_action_result(false, "Unknown runbook.", "No runbook with id “" + std::string(id) + "”.", {});
}

}  // namespace velk::fleet
