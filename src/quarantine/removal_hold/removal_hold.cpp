/*
 * Carries out the removal engine's four page requests: undoing removals, holding files, restoring
 * a held item and deleting one. Undo works from the list in undo.json and drops a record once its
 * entry is back, so a failed run can be repeated. A hold creates one batch folder and moves the
 * accepted paths into it. Restore and purge find an item again by batch and item name, and both
 * resolve those names inside the hold folder before touching anything.
 */
#include "quarantine/removal_hold/removal_hold.h"

#include <deque>
#include <filesystem>

#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/process_identity.h>

#include "quarantine/path_guard/path_guard.h"
#include "quarantine/path_guard/quarantine_paths.h"
#include "quarantine/sets/set_records.h"
#include "quarantine/threat_quarantine/threat_manifest.h"
#include "shell/process_runner/program_runner.h"
#include "support/clock.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/removal/action.h"
#include "velk/removal/confirm.h"
#include "velk/removal/seal.h"
#include "velk/removal/vault.h"

namespace velk::quarantine {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSchtasksTimeoutSecs = 30;

Status enable_scheduled_task(const std::string& name) {
  // The length 4 is needed because the literal begins with a NUL; without it the view would be
  // empty and match nothing. A backslash is among the refused characters, so a task inside a task
  // folder, such as "Odd\Name", is turned down.
  if (name.empty() || name.find_first_of(std::string_view("\0\"/\\", 4)) != std::string::npos) {
    return err("refusing scheduled task name");
  }
  // The system's own Windows folder, never one the environment names.
  const std::string program = system32_dir("schtasks.exe");
  auto run = run_allowlisted_program(program, {"/Change", "/TN", name, "/ENABLE"}, kSchtasksTimeoutSecs);
  // A program that could not be run and one that ended with a non-zero code are separate failures;
  // the second reports the trimmed error output.
  if (!run) return err(run.error());
  if (run->code != 0) {
    return err("could not enable scheduled task " + name + ": " + std::string(trim_unicode_white_space(run->stderr_text)));
  }
  return {};
}

}  // namespace

Result<std::string> removal_undo_run() {
  const fs::path undo = removal::removal_state_root() / "undo.json";
  std::deque<removal::PersistenceRemoval> list;
  // The records are taken into a queue of their own, because the loop rewrites the stored list
  // while it runs.
  for (auto& r : removal::load_undo_records(undo)) list.push_back(std::move(r));
  if (list.empty()) {
    // An empty result can also mean that the list could not be read properly, which is reported as
    // its own error.
    if (auto notice = removal::damaged_undo_list_notice(undo)) return err(*notice);
    return err("nothing to restore");
  }
  const std::size_t total = list.size();
  while (!list.empty()) {
    removal::PersistenceRemoval record = std::move(list.front());
    list.pop_front();
    // The record is forgotten only after its entry is back, so a failure here leaves it listed for
    // another try. It is forgotten before the task step so that a retry does not put the entry
    // back twice.
    if (auto put = removal::put_back_removed_entry({record}); !put) return err(put.error());
    if (auto st = removal::forget_undo_backup(undo, record); !st) return err(st.error());
    if (!record.schtasksEnable) continue;
    if (auto st = enable_scheduled_task(*record.schtasksEnable); !st) {
      // Only the task step is left to retry.
      record.location.clear();
      record.previousContent.clear();
      record.originalLocation.clear();
      record.permissions = removal::SavedPermissions{};
      record.renamed = false;
      (void)removal::save_removal_records(undo, {record});
      return err(st.error());
    }
  }
  return "restored " + std::to_string(total);
}

Result<HoldResult> removal_quarantine_run(const std::vector<std::string>& paths) {
  if (paths.empty()) return err("No paths provided.");
  const fs::path hold = removal::hold_folder();
  // For 14:15:02 UTC on 5 January 2025 and pid 77 this gives "hold-20250105T141502-77". Two holds
  // in the same second share this base, and the numbered folder keeps them apart.
  const std::string base = "hold-" + format_time(platform::clock().wall_now(), "%Y%m%dT%H%M%S", TimeZone::Utc) + "-" +
                           std::to_string(platform::process_identity().pid());
  if (auto ec = platform::make_private_dir(hold)) return err(ec.message());
  auto made = create_numbered_folder(hold, base);
  if (!made) return err(made.error());
  const fs::path folder = hold / utf8_path(*made);

  std::vector<std::string> lines;
  std::size_t held = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    auto checked = validate_quarantine_source(path);
    if (!checked) {
      lines.push_back("REFUSED: " + path + " (" + checked.error() + ")");
      continue;
    }
    // The index is the position in the request, refused paths included: if the first path is
    // refused, b.txt in second place is still stored as "001_b.txt".
    auto moved = removal::vault_move_in(*checked, folder / utf8_path(quarantined_name(i, *checked)));
    if (!moved) {
      // The reason goes to the log, while the page's line names just the path.
      log_tagged("removal hold failed", path, moved.error().message);
      lines.push_back("Could not quarantine " + path + ".");
      continue;
    }
    ++held;
    lines.push_back("MOVED: " + path);
  }
  // With nothing held this is still an answer and not an error: ok is false, and the detail says
  // what happened to each path.
  return HoldResult{held > 0, "Held " + std::to_string(held) + " item(s) in " + *made + ".", join(lines, "\n"), *made};
}

Result<std::string> removal_restore_run(std::string_view id, std::string_view name, std::string_view original_path) {
  auto item = resolve_quarantine_path(removal::hold_folder(), id, name);
  if (!item) return err(item.error());
  auto destination = validate_restore_destination(original_path);
  if (!destination) return err(destination.error());
  auto restored = removal::restore_from_vault(*item, *destination);
  if (!restored) return err(restored.error().message);
  std::string out = "restored " + destination->string();
  if (restored->warning) out += " (" + *restored->warning + ")";
  return out;
}

Result<std::string> removal_purge_run(std::string_view id, std::string_view name, bool consent,
                                      std::string_view token) {
  if (!consent) return err("permanent delete refused: explicit consent is required");
  // Trimming serves this blank check alone; the token is handed on below as it came.
  if (trim_unicode_white_space(token).empty()) return err("permanent delete refused: confirmation token is required");
  auto item = resolve_quarantine_path(removal::hold_folder(), id, name);
  if (!item) return err(item.error());
  // The resolved path goes along with the token, so a token issued for another item's path does
  // not fit.
  if (auto st = removal::purge_held_item(item->string(), token); !st) return err(st.error());
  return "deleted " + item->string();
}

}  // namespace velk::quarantine
