/*
 * Runs one command line: picks the command word, performs it and turns its result into an exit
 * code. dravik_dispatch strips an optional "dravik" prefix, releases freezes left by an
 * interrupted purge, then calls one method of Command. Those methods call the audit, baseline,
 * snapshot, purge and trap functions and print through the shared Output. Errors travel back as a
 * Status, and the dispatcher prints them in one place.
 */
#include "dravik/dispatch.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <vector>

#include "dravik/audit.h"
#include "dravik/gate.h"
#include "dravik/snapshots.h"
#include "dravik/status.h"
#include "support/clock.h"
#include "velk/mosk/action_journal.h"
#include "velk/mosk/args.h"
#include "velk/base/paths.h"

namespace velk::dravik {
namespace {

// The format writes at most 63 characters; a longer number would be cut, not overflow the buffer.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// Rounded to nearest, ties to even, no decimals.
std::string percent_whole(double fraction) { return fixed(std::nearbyint(fraction * 100.0), 0); }

std::string digest_or_dash(const std::optional<std::string>& d) { return d ? *d : "-"; }

// Why an entry of a volume was left out of a snapshot or a restore.
constexpr std::string_view kNotRegularSkipped = "not a regular file";

// Holds the folder, output and backends by reference and the arguments as a span, so it must not
// outlive the dispatch call that creates it.
class Command {
 public:
  Command(std::span<const std::string> rest, const std::filesystem::path& folder, Output& out,
          const DispatchBackends& backends)
      : rest_(rest), folder_(folder), out_(out), backends_(backends) {}

  // Text and newline go out in a single write, so a line is not split across two calls.
  Status line(std::string_view text) {
    std::string t(text);
    t += '\n';
    return out_.write(t);
  }

  // Reads the status file left by the last audit and runs no audit itself. A status without an
  // equilibrium, as a failed audit leaves it, is reported like a missing one.
  Status status() {
    std::optional<DravikStatus> s = dravik_status_read(folder_);
    Status printed = (s && s->equilibrium)
                         ? line("DRAVIK Engine: equilibrium " + fixed(*s->equilibrium, 1) + "%, state " + s->verdict +
                                ", baseline generation " + std::to_string(s->baseline_generation))
                         : line("DRAVIK Engine: no audit has been run yet. Capture a baseline first.");
    if (!printed) return printed;
    return line("Sandbox: windows job object + AppContainer (virtual machine: false)");
  }

  // Findings do not make the command fail: even a disruption ends with exit code 0. Only an audit
  // that cannot run, or output that cannot be written, gives an error.
  Status audit() {
    Result<AuditReport> report = run_baseline_audit(folder_, mosk::has_flag(rest_, "--full"));
    if (!report) return err(report.error());
    for (const AuditFinding& f : report->findings) {
      if (Status s = line("[" + std::string(verdict_display_word(f.verdict.verdict)) + "] " + f.subject + " - " +
                          f.verdict.text());
          !s) {
        return s;
      }
    }
    return line("Audited " + std::to_string(report->processes_audited) + " processes. Equilibrium " +
                fixed(report->equilibrium, 1) + "%. Result: " +
                std::string(verdict_display_word(report->verdict.verdict)) + ".");
  }

  // Runs a fresh audit, which also rewrites the status file, and prints the category scores
  // instead of the findings.
  Status report() {
    Result<AuditReport> report = run_baseline_audit(folder_, false);
    if (!report) return err(report.error());
    if (mosk::has_flag(rest_, "--json")) return line(audit_report_to_json(*report));
    if (Status s = line("Equilibrium " + fixed(report->equilibrium, 1) + "% (" +
                        std::string(verdict_display_word(report->verdict.verdict)) + ")");
        !s) {
      return s;
    }
    for (const CategoryScore& c : report->categories) {
      if (Status s = line("  " + std::string(category_display_word(c.category)) + ": " + percent_whole(c.health) +
                          "% health (weight " + percent_whole(c.weight) + "%)");
          !s) {
        return s;
      }
    }
    return {};
  }

  Status capture() {
    Result<ImmutableStateConfig> saved = capture_baseline(folder_, rest_);
    if (!saved) return err(saved.error());
    return line("Baseline saved: " + std::to_string(saved->processes.size()) + " processes, " +
                std::to_string(saved->kernel_modules.size()) + " kernel modules, " +
                std::to_string(saved->critical_files.size()) + " critical files, generation " +
                std::to_string(saved->generation) + ".");
  }

  Status snapshot() {
    const std::optional<std::string_view> volume = mosk::flag_value(rest_, "--volume");
    if (!volume) return err("--volume is required");
    RollbackResult<SnapshotInfo> taken =
        snapshot_take(folder_ / kSnapshotStoreName, utf8_path(*volume), unix_now_ms());
    if (!taken) return err(taken.error().display());
    if (Status s = line("Snapshot " + std::to_string(taken->ts_ms) + " taken of " + std::to_string(taken->files) +
                        " files.");
        !s) {
      return s;
    }
    // Entries left out are listed one by one, since the file total above does not reveal them.
    for (const std::string& rel : taken->skipped) {
      if (Status s = line("  skipped " + rel + ": " + std::string(kNotRegularSkipped)); !s) return s;
    }
    return {};
  }

  // Picks a snapshot, plans the changes, applies them unless this is a dry run, and journals and
  // prints the outcome. A dry run follows the same path up to the plan, so it lists the changes a
  // real run would start from.
  Status restore() {
    const bool dry = mosk::has_flag(rest_, "--dry-run");
    // Confirmation and privilege are demanded only when files will be changed, and before the
    // other arguments are looked at.
    if (!dry) {
      if (Status gate = require_change_confirmation(rest_); !gate) return gate;
    }
    const std::optional<std::string_view> volume = mosk::flag_value(rest_, "--volume");
    if (!volume) return err("--volume is required");
    const std::optional<std::string_view> to = mosk::flag_value(rest_, "--to");
    if (!to) return err("--to is required");
    const std::optional<std::uint64_t> target = restore_target_ms(*to);
    if (!target) return err("--to must be a unix timestamp");
    const std::filesystem::path store = folder_ / kSnapshotStoreName;
    const std::filesystem::path volume_path = utf8_path(*volume);
    mosk::ActionJournal journal(folder_ / kActionJournalName);
    // Taken once, so all journal entries of this restore and the apply step share the same time.
    const std::uint64_t now = unix_now_ms();

    std::vector<UnreadableSnapshot> unreadable;
    RollbackResult<std::vector<SnapshotInfo>> list = snapshot_list(store, volume_path, &unreadable);
    if (!list) return err(list.error().display());
    const SnapshotInfo* chosen = nullptr;
    // Walking backwards finds the newest snapshot not later than the target, provided the list
    // runs from oldest to newest. With snapshots at 100, 200 and 300 and a target of 250, it picks
    // 200.
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      if (it->ts_ms <= *target) {
        chosen = &*it;
        break;
      }
    }
    // The newest snapshot at or before the time has a manifest that cannot
    // be read: that is the failure, not an absent snapshot, and no older
    // one is used in its place.
    for (auto it = unreadable.rbegin(); it != unreadable.rend(); ++it) {
      if (it->ts_ms > *target) continue;
      // With a target of 250, an unreadable snapshot at 200 is an error if the best readable one
      // is at 100. An unreadable one at 100 does not matter if 200 can be read.
      if (chosen == nullptr || it->ts_ms > chosen->ts_ms) return err(it->error.display());
      break;
    }
    if (chosen == nullptr) return err(RollbackError::no_snapshot().display());
    RollbackResult<RestorePlan> plan = snapshot_restore_plan(store, volume_path, chosen->ts_ms);
    if (!plan) return err(plan.error().display());
    const std::string detail =
        "snapshot=" + std::to_string(plan->snapshot_ts_ms) + " changes=" + std::to_string(plan->changes.size());
    std::vector<RestoreFileResult> results;
    if (dry) {
      mosk::append_chained_action(journal, now, "volume_restore_dry_run", 0, detail);
    } else {
      // Written before any file is touched. If applying fails as a whole, the journal keeps a
      // start entry with no matching end.
      mosk::append_chained_action(journal, now, "volume_restore_start", 0, detail);
      RollbackResult<std::vector<RestoreFileResult>> applied = snapshot_restore_apply(store, *plan, now);
      if (!applied) return err(applied.error().display());
      results = std::move(*applied);
      for (const RestoreFileResult& r : results) {
        mosk::append_chained_action(journal, now, "volume_restore_file", 0,
                                    r.path.string() + " kind=" + std::string(restore_action_name(r.action)) +
                                        " before=" + digest_or_dash(r.before) + " after=" + digest_or_dash(r.after) +
                                        " error=" + r.error.value_or("none"));
      }
      // The end entry is written even when single files failed; their errors are in the file
      // entries before it.
      mosk::append_chained_action(journal, now, "volume_restore_end", 0, "");
    }
    if (Status s = line(std::string(dry ? "Dry run" : "Restore") + " using snapshot " +
                        std::to_string(plan->snapshot_ts_ms) + ":");
        !s) {
      return s;
    }
    for (const RestoreChange& c : plan->changes) {
      if (Status s = line("  " + std::string(restore_action_name(c.action)) + " " + c.path.string()); !s) return s;
    }
    for (const std::string& rel : plan->skipped) {
      const std::string path = (plan->volume / utf8_path(rel)).string();
      if (Status s = line("  skipped " + path + ": " + std::string(kNotRegularSkipped)); !s) return s;
    }
    // Failures are only counted here, so every file's result is printed before the command reports
    // an error. After a dry run the results are empty and the count stays zero.
    std::size_t failed = 0;
    for (const RestoreFileResult& r : results) {
      std::string text = "  done " + std::string(restore_action_name(r.action)) + " " + r.path.string() +
                         " before=" + digest_or_dash(r.before) + " after=" + digest_or_dash(r.after);
      if (r.error) {
        text += " error=" + *r.error;
        ++failed;
      }
      if (Status s = line(text); !s) return s;
    }
    // Files that could not be put back make the restore a failure, counted.
    if (failed > 0) {
      return err(RollbackError::failure(std::to_string(failed) + " of " + std::to_string(results.size()) +
                                       " files could not be restored")
                     .display());
    }
    return {};
  }

  Status purge() { return dravik_purge(rest_, folder_, out_, backends_.purge); }
  Status trap() { return grell_trap(rest_, folder_, out_, *backends_.sandbox); }

 private:
  std::span<const std::string> rest_;
  const std::filesystem::path& folder_;
  Output& out_;
  const DispatchBackends& backends_;
};

// The list comes from kUsageLines, so a new command needs an entry there as well as a branch in
// dravik_dispatch.
std::string unknown_command_text(std::string_view word) {
  std::string text = "Unknown command '" + std::string(word) + "'.\nCommands:\n  ";
  for (std::size_t i = 0; i < kUsageLines.size(); ++i) {
    if (i > 0) text += "\n  ";
    text += kUsageLines[i];
  }
  return text;
}

}  // namespace

// Accepts seconds or milliseconds and tells them apart by size. 1700000000 is below the limit and
// becomes 1700000000000, while 1700000000000 is above it and is kept. The largest value multiplied
// gives 10^15, far from overflow.
std::optional<std::uint64_t> restore_target_ms(std::string_view value) {
  const std::optional<std::uint64_t> v = parse_plain_u64(value);
  if (!v) return std::nullopt;
  return *v <= 1'000'000'000'000ull ? *v * 1000 : *v;
}

// "dravik audit" and "audit" are equivalent, and "dravik" alone means status. With no arguments at
// all the word stays empty and ends in the unknown-command text.
int dravik_dispatch(std::span<const std::string> args, const std::filesystem::path& engine_folder, Output& out,
                    const DispatchBackends& backends) {
  std::string word = args.empty() ? std::string() : args.front();
  // Taking subspan(1) of an empty span is undefined, hence the test.
  std::span<const std::string> rest = args.empty() ? args : args.subspan(1);
  if (word == "dravik") {
    if (rest.empty()) {
      word = "status";
    } else {
      word = rest.front();
      rest = rest.subspan(1);
    }
  }
  // What a purge that was killed left frozen is resumed before anything else.
  if (backends.purge.control) (void)release_abandoned_freezes(engine_folder, *backends.purge.control);
  Command command(rest, engine_folder, out, backends);
  Status result;
  if (word == "status") {
    result = command.status();
  } else if (word == "audit") {
    result = command.audit();
  } else if (word == "equilibrium-report") {
    result = command.report();
  } else if (word == "teyo-capture-baseline") {
    result = command.capture();
  } else if (word == "teyo-snapshot") {
    result = command.snapshot();
  } else if (word == "teyo-restore") {
    result = command.restore();
  } else if (word == "dravik-purge") {
    result = command.purge();
  } else if (word == "grell-trap") {
    result = command.trap();
  } else {
    result = err(unknown_command_text(word));
  }
  // Exit code 0 means success and 1 any error. The message goes to the same output as normal text,
  // and failures to write it are ignored because nowhere is left to report them.
  if (result) return 0;
  (void)out.write("Error: " + result.error() + "\n");
  (void)out.flush();
  return 1;
}

Status StdioOutput::write(std::string_view text) {
  // Cleared first, because a short write need not set errno and an old value would then name the
  // wrong cause.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
    return err(std::string(errno != 0 ? std::strerror(errno) : "write failed"));
  }
  return {};
}

Status StdioOutput::flush() {
  errno = 0;
  if (std::fflush(file_) != 0) return err(std::string(errno != 0 ? std::strerror(errno) : "flush failed"));
  return {};
}

}  // namespace velk::dravik
