/*
 * Turns the daemon's command-line words into actions and exit codes. The first argument picks the
 * branch, an empty list counts as "run", and words are compared exactly, case included. The small
 * command functions do the work and end by printing a line and handing back its code, which
 * resident_main returns unchanged. Results go to standard output and failures to standard error,
 * with 2 kept for usage errors and 3 for a denied file.
 */
#include "protection/resident/resident.h"

#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>

#include <velk/platform/process_identity.h>

#include "dravik/dispatch.h"
#include "protection/resident/entry/resident_run.h"
#include "protection/resident/resident_runtime.h"
#include "protection/resident/resident_status.h"
#include "scanning/av_service/av_service.h"
#include "skarn/atavism/morph.h"
#include "velk/base/json/codec.h"
#include "velk/base/paths.h"

namespace velk {
namespace {

// Hands back the code it was given, so a caller can print and finish in one return statement. The
// write goes by length, so the view needs no terminating zero.
int out_line(std::string_view text, int code) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return code;
}

int err_line(std::string_view text, int code) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return code;
}

// A word absent from this list never reaches the integrity engine: it falls through to the usage
// text and code 2.
bool is_integrity_word(std::string_view w) {
  for (std::string_view k : {"dravik", "grell-trap", "dravik-purge", "teyo-restore", "teyo-snapshot",
                             "equilibrium-report", "teyo-capture-baseline"}) {
    if (w == k) return true;
  }
  return false;
}

int status_command() {
  const ResidentStatus status = read_resident_status(resident_runtime_dir());
  // The exit code repeats the record's running flag, so a script can test it without parsing the
  // JSON.
  return out_line(json::encode(status), status.running ? 0 : 1);
}

int install_command() {
  std::filesystem::path exe = platform::process_identity().executable_path();
  // When the process cannot tell its own path, the autostart entry is given the bare program name.
  if (exe.empty()) exe = "velk-daemon";
  Result<std::string> installed = install_resident_autostart(exe);
  if (!installed) return err_line(installed.error(), 1);
  return out_line(*installed, 0);
}

// Code 1 means that no verdict was reached; a verdict is 0 for allow or 3 for deny, so callers can
// tell a refused file from a failed scan.
int evaluate_command(const std::string& path) {
  Result<ScanOutcome> outcome = scanning::av_service_scan(utf8_path(path));
  if (!outcome) return err_line("evaluate failed: " + outcome.error(), 1);
  return std::visit(
      [](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        // The branches must be compile-time ones, because the lambda is instantiated for each
        // outcome type and they read different fields. An outcome that is neither clean nor a
        // prevention is answered as a denial.
        if constexpr (std::is_same_v<T, ScanClean>) {
          return out_line("allow", 0);
        } else if constexpr (std::is_same_v<T, ScanPrevention>) {
          return out_line("deny:" + o.reason, 3);
        } else {
          return out_line("deny:unknown-deny:" + o.message, 3);
        }
      },
      *outcome);
}

int remove_persistence_command() {
  Result<std::string> removed = remove_resident_autostart();
  if (!removed) return err_line(removed.error(), 1);
  out_line(*removed, 0);
  // The autostart entry is already gone here and its message printed, so a failed stop leaves text
  // on both streams and code 1.
  if (Status stopped = stop_resident_process(); !stopped) return err_line(stopped.error(), 1);
  return 0;
}

}  // namespace

int resident_main(const std::vector<std::string>& args) {
  const std::string first = args.empty() ? std::string("run") : args.front();
  if (first == "run" || first == "resident" || first == "--resident") {
    // run_resident comes back only when start-up failed, hence the fixed code 1.
    return err_line("velk resident: " + run_resident(), 1);
  }
  if (first == "status") return status_command();
  if (first == "install") return install_command();
  if (first == "evaluate") {
    if (args.size() < 2) return err_line("usage: velk-daemon evaluate PATH", 2);
    return evaluate_command(args[1]);
  }
  if (first == "remove-persistence" || first == "--remove-persistence") return remove_persistence_command();
  if (first == "atavism-off" || first == "--atavism-off") {
    skarn::atavism_kill_switch();
    return out_line("Extra checks are off.", 0);
  }
  if (first == "atavism-status" || first == "--atavism-status") {
    return out_line(json::encode(skarn::atavism_status_view(skarn::atavism_status_snapshot())), 0);
  }
  if (is_integrity_word(first)) {
    dravik::StdioOutput out(stdout);
    return dravik::dravik_dispatch(args, dravik_dir(), out);
  }
  return err_line(kResidentUsage, 2);
}

}  // namespace velk
