/*
 * Turns the words after "skarn" into one command and its exit code. run_skarn_cli picks the
 * handler. The status and suspicion commands read through load_cli_status, which prefers a recent
 * status file to this process's own state, while the stop commands write or remove the stop latch.
 * Results go to standard output; notes, prompts and refusals go to standard error. The soak run
 * starts the controller threads of this process in a folder of its own, probes them, and then must
 * stop them before that folder is deleted.
 */
#include "skarn/cli/skarn_cli.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <velk/platform/console_input.h>
#include <velk/platform/environment.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>
#include <velk/platform/folders.h>
#include <velk/platform/process_identity.h>

#include "protection/resident/resident_runtime.h"
#include "skarn/enigma/controller.h"
#include "skarn/enigma/controller_files.h"
#include "skarn/enigma/settings.h"
#include "skarn/enigma/skarn_state.h"
#include "skarn/enigma/soak_probe.h"
#include "skarn/enigma/stop_latch.h"
#include "support/clock.h"
#include "support/env.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using skarn::EnigmaStatus;
using skarn::LatchReading;

constexpr std::string_view kNoteFromResident = "note: this shows advanced protection as reported while VELK is running.";
constexpr std::string_view kNoteInProcess =
    "note: this shows advanced protection as set up inside this command, not the state of VELK while it is running.";
constexpr std::string_view kNoStopSet = "skarn clear-stop: No stop is set. Nothing was changed.";
constexpr std::string_view kSoakFolderPrefix = "velk-skarn-soak-";
constexpr std::uint64_t kDefaultSoakSecs = 60;

void out_line(std::string_view text) { fmt::print(stdout, "{}\n", text); }
void err_line(std::string_view text) { fmt::print(stderr, "{}\n", text); }

// The order decides what the user reads: a damaged latch is reported before its flags are looked
// at, and if both flags are set only the emergency stop is named.
std::string stop_text(const LatchReading& latch) {
  if (latch.error) {
    return "the stop setting is damaged or can't be trusted, so process removal stays off until it is cleared with "
           "`skarn clear-stop`";
  }
  if (latch.emergency_stop) return "an emergency stop is set";
  if (latch.executioner_disabled) return "process removal is turned off";
  return "no stop is set";
}

void write_note(bool from_resident) { err_line(from_resident ? kNoteFromResident : kNoteInProcess); }

std::string_view support_words(skarn::SandboxSupport s) {
  switch (s) {
    case skarn::SandboxSupport::Real:
      return "available";
    case skarn::SandboxSupport::Mock:
      return "test mode only";
    case skarn::SandboxSupport::Stub:
      return "not available in this release";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // still warn when a new enumerator is not handled.
  return "not available in this release";
}

int status_command() {
  const CliStatus loaded = load_cli_status();
  write_note(loaded.from_resident);
  // The latch is read directly, apart from the status. A stop written moments ago therefore shows
  // here even while a status file up to 30 seconds old still says "running".
  const LatchReading latch = skarn::read_stop_latch();
  const EnigmaStatus& s = loaded.status;
  // Halted wins over running, so a state with both set prints "stopped".
  out_line(fmt::format("Advanced protection: {}", s.halted ? "stopped" : s.running ? "running" : "idle"));
  out_line("Stop setting: " + stop_text(latch));
  out_line(fmt::format("Alert level: {:.2f}", s.suspicion));
  out_line(fmt::format("Check items active: {}", s.active_noise));
  out_line(fmt::format("Program environment: {}", s.atavism_enabled ? "on" : "off"));
  out_line("Program environment setting: " + s.atavism_profile.value_or("not set"));
  out_line(fmt::format("Program checks: {}", support_words(s.sandbox_support)));
  out_line(fmt::format("Checks running: {} / {}", s.interrogations_in_flight, s.max_concurrent_interrogations));
  out_line(fmt::format("Checks not started because the limit was reached: {}", s.interrogations_blocked));
  out_line(fmt::format("Process removal: {}", s.executioner_enabled ? "on" : "off"));
  out_line(fmt::format("Process removal approved: {}", s.soc_override_set ? "yes" : "no"));
  // The total is the sum of the two outcomes: 3 finished and 2 others print "5 (finished 3, other
  // 2)".
  out_line(fmt::format("Process removals, last hour: {} (finished {}, other {})",
                       s.dissolutions_succeeded_last_hour + s.dissolutions_fallback_last_hour,
                       s.dissolutions_succeeded_last_hour, s.dissolutions_fallback_last_hour));
  // Only the fact that there was an error is shown, not its text.
  if (s.last_error) out_line("A problem was recorded during the last run.");
  return 0;
}

int suspicion_command() {
  const CliStatus loaded = load_cli_status();
  write_note(loaded.from_resident);
  const double value = loaded.from_resident ? loaded.status.suspicion : skarn::current_suspicion();
  out_line(fmt::format("{:.3f}", value));
  return 0;
}

// "disable-removal" (emergency false) and "emergency-stop" (true).
int stop_command(std::string_view name, bool emergency, bool confirm) {
  // Unlike clear-stop, this never asks: without --confirm it ends with 2 before the latch is
  // written, even at a terminal.
  if (!confirm) {
    err_line(fmt::format("skarn {}: refused. Re-run with --confirm.", name));
    return 2;
  }
  Result<skarn::StopLatch> written = skarn::write_stop_latch(emergency);
  if (!written) {
    err_line(fmt::format("skarn {}: failed. The stop setting could not be saved ({}). Nothing was changed.", name,
                         written.error()));
    return 1;
  }
  constexpr std::string_view kTail =
      "VELK's advanced protection for this user checks this stop setting before it acts. No running program was "
      "contacted directly.";
  if (emergency) {
    out_line(fmt::format(
        "skarn emergency-stop: Emergency stop set for this user. VELK's advanced protection stops, any programs it "
        "paused carry on, and it stays off until the stop is cleared. {}",
        kTail));
  } else {
    out_line(fmt::format(
        "skarn disable-removal: Process removal is turned off for this user until the stop is cleared. {}", kTail));
  }
  return 0;
}

int clear_stop_command(bool confirm) {
  const LatchReading latch = skarn::read_stop_latch();
  // There is nothing to clear only when the latch has no error, no flag and no write time. A latch
  // with both flags off but a write time still goes on to be cleared, and a damaged one does too,
  // as this command is the way out of that state.
  if (!latch.error && !latch.emergency_stop && !latch.executioner_disabled && latch.written_at_ms == 0) {
    out_line(kNoStopSet);
    return 0;
  }
  const std::string prompt =
      "skarn clear-stop: " + stop_text(latch) +
      ". Clearing the stop lets advanced protection run again the next time it starts, if it is turned on and "
      "approved.";
  // With --confirm the question is skipped. Without it, confirm_yes refuses input that is not a
  // terminal, so a script must pass the flag.
  if (!confirm && !confirm_yes(prompt)) {
    err_line("skarn clear-stop: refused. Nothing was changed. Confirm with yes, or re-run with --confirm.");
    return 2;
  }
  Result<bool> cleared = skarn::clear_stop_latch();
  if (!cleared) {
    err_line(fmt::format("skarn clear-stop: failed. The stop could not be cleared ({}). Nothing was changed.",
                         cleared.error()));
    return 1;
  }
  // A false answer means there was no stop to clear after all, for example because another command
  // removed it after the read above. That still counts as success.
  out_line(*cleared ? "skarn clear-stop: Stop cleared. Protection that already read the stop request stays stopped "
                      "until it restarts."
                    : kNoStopSet);
  return 0;
}

// The settings for a soak. Process removal is off in both forms; only enable_core differs, on
// before the threads start and off once they have stopped.
skarn::EnigmaSettings soak_settings(bool enable_core) {
  skarn::EnigmaSettings s;
  s.noise_base_intensity = skarn::NoiseIntensity::Low;
  s.atavism_base_ttl_ms = 60'000;
  s.interrogation_max_secs = 30;
  s.hostile_confidence_threshold = 0.75;
  s.max_concurrent_interrogations = 2;
  s.enable_executioner = false;
  s.enable_core = enable_core;
  return s;
}

// Each failure after the folder exists must go through cleanup_soak_runtime, or the folder and the
// changed environment variable would outlive the run.
int soak_run(const std::vector<std::string>& args) {
  const std::uint64_t budget = soak_budget_secs(args);
  // The folder is made here and nowhere else: exclusively and owner-only, so
  // that nothing another account put in the temporary folder is written
  // into or deleted.
  const fs::path soak_dir =
      platform::folders().get(platform::KnownFolder::Temp) /
      utf8_path(fmt::format("{}{}-{}", kSoakFolderPrefix, platform::process_identity().pid(), unix_now_ms()));
  // No cleanup on this path: the folder was not made by this run, so deleting it could remove
  // someone else's.
  if (const std::error_code ec = platform::create_private_dir_exclusive(soak_dir)) {
    err_line(fmt::format("soak: could not prepare settings ({})", skarn::plain_file_error(ec)));
    return 1;
  }
  // Has to come before settings_path() is used below, so that the soak's settings land in its own
  // folder and not in the user's runtime folder.
  set_resident_runtime_env(soak_dir);
  if (Result<skarn::EnigmaSettings> saved = skarn::save_enigma_settings(skarn::settings_path(), soak_settings(true));
      !saved) {
    err_line(fmt::format("soak: could not prepare settings ({})", saved.error()));
    cleanup_soak_runtime(soak_dir);
    return 1;
  }
  // Ends controller threads this process may already have, so that the start below is a fresh one
  // under the settings just saved.
  skarn::stop_skarn_threads();
  if (!skarn::start_skarn_threads()) {
    err_line("soak: owner did not start");
    cleanup_soak_runtime(soak_dir);
    return 1;
  }
  // A fixed pause that gives the new threads time to get going before the first figures are taken;
  // nothing here waits for a ready signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const EnigmaStatus before = load_cli_status().status;
  out_line("before:");
  out_line(fmt::format("  alert_level={:.3f}", before.suspicion));
  out_line(fmt::format("  checks_running={} checks_blocked={}", before.interrogations_in_flight,
                       before.interrogations_blocked));
  out_line(fmt::format("soak budget_secs={}", budget));
  const skarn::SoakProbe p = skarn::soak_probe();
  out_line("after:");
  out_line(fmt::format("  signal_hits {} -> {}", p.soak_runs_before, p.soak_runs_after));
  out_line(fmt::format("  checks_run {} -> {}", p.completed_before, p.completed_after));
  out_line(fmt::format("  checks_blocked {} -> {}", p.blocked_before, p.blocked_after));
  out_line(fmt::format("  alert_level {:.3f} -> {:.3f}", p.suspicion_before, p.suspicion_after));
  // The run counter must have grown, and there must also be a sign that a check was attempted: one
  // completed, one blocked at the limit, or a report. Runs 0 to 1 with checks 0 to 1 pass; runs 0
  // to 1 with nothing else fail.
  const bool pass = p.soak_runs_after > p.soak_runs_before &&
                    (p.completed_after > p.completed_before || p.blocked_after > p.blocked_before || p.reported);
  out_line(pass ? "PASS" : "FAIL");
  // The threads stop first, since they could otherwise still use the folder while it is being
  // deleted.
  skarn::stop_skarn_threads();
  (void)skarn::save_enigma_settings(skarn::settings_path(), soak_settings(false));
  cleanup_soak_runtime(soak_dir);
  return pass ? 0 : 1;
}

}  // namespace

// A file that is absent, can't be read or carries no update time falls through to this process's
// own snapshot, as does one that is too old.
CliStatus load_cli_status() {
  if (std::optional<EnigmaStatus> file = skarn::read_enigma_status(skarn::enigma_status_path());
      file && file->updated_ms) {
    const std::uint64_t now = unix_now_ms();
    // A file time ahead of the clock counts as age 0; a plain unsigned subtraction would wrap to a
    // huge age. An age of 30000 ms is still accepted, 30001 is not.
    const std::uint64_t age = now > *file->updated_ms ? now - *file->updated_ms : 0;
    if (age <= kResidentStatusMaxAgeMs) return {std::move(*file), true};
  }
  return {skarn::enigma_status_snapshot(), false};
}

bool confirm_yes(std::string_view prompt) {
  platform::ConsoleInput& console = platform::console_input();
  if (!console.stdin_is_terminal()) return false;
  fmt::print(stderr, "{} Type yes to continue: ", prompt);
  // The prompt has no line end, so it is flushed to be visible before the read blocks.
  std::fflush(stderr);
  const std::optional<std::string> line = console.read_line(platform::kMaxConsoleLineBytes);
  // End of input gives no line and counts as a no. The comparison is exact, so "y" and "Yes" are
  // refused as well.
  return line && trim_ascii(*line) == "yes";
}

std::uint64_t soak_budget_secs(const std::vector<std::string>& args) {
  std::uint64_t secs = kDefaultSoakSecs;
  // Starts at 1 because the first argument is the sub-command itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--seconds") continue;
    if (i + 1 < args.size()) {
      std::string_view v = args[i + 1];
      // std::from_chars takes no leading plus, so one is dropped here. A lone "+" leaves nothing
      // and keeps the default.
      if (!v.empty() && v.front() == '+') v.remove_prefix(1);
      std::uint64_t parsed = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
      // The whole text must be the number: "90s", "-5" and a value too large for 64 bits all keep
      // 60.
      if (!v.empty() && ec == std::errc{} && end == v.data() + v.size()) secs = parsed;
    }
    break;
  }
  // Applied last, so 1 becomes 5 and 1000 becomes 300.
  return std::clamp<std::uint64_t>(secs, 5, 300);
}

void cleanup_soak_runtime(const fs::path& soak_dir) {
  (void)platform::environment().unset(kResidentRuntimeVariable);
  (void)platform::remove_all(soak_dir);
}

int run_skarn_cli(const std::vector<std::string>& args) {
  bool confirm = false;
  // The flag counts at any place in the list, but the command must still come first: "--confirm
  // clear-stop" gets the usage line.
  for (const std::string& a : args) confirm = confirm || a == "--confirm";
  const std::string_view command = args.empty() ? std::string_view{} : std::string_view{args.front()};
  if (command == "status") return status_command();
  if (command == "suspicion") return suspicion_command();
  // Both spellings run the same command, and its messages always say "disable-removal".
  if (command == "disable-removal" || command == "disable-executioner") {
    return stop_command("disable-removal", false, confirm);
  }
  if (command == "emergency-stop") return stop_command("emergency-stop", true, confirm);
  if (command == "clear-stop") return clear_stop_command(confirm);
  // With any other value of the variable the command falls through to the usage line, just like an
  // unknown word.
  if (command == "soak-run" && env_value(kSkarnSoakEnv) == std::string("1")) return soak_run(args);
  err_line(kSkarnUsage);
  return 2;
}

}  // namespace velk
