/*
 * Runs the quarantine commands of the threat pages and turns each result into one answer record,
 * or into rows for the listing. Moving in tests the evidence ledger before it touches a file, then
 * records the outcome. Restoring goes through rescan, manifest and item-by-item restore with
 * verification; the manifest, startup entries and ledger follow, because they depend on which
 * items came back. The manifest in each folder is the shared state that links moving in, restoring
 * and listing.
 */
#include "quarantine/threat_quarantine/threat_operations.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <velk/platform/file_ops.h>

#include "quarantine/evidence_ledger/evidence_ledger.h"
#include "quarantine/path_guard/path_guard.h"
#include "quarantine/path_guard/quarantine_paths.h"
#include "quarantine/restore/behavior_receipts.h"
#include "quarantine/restore/restore_steps.h"
#include "quarantine/restore_rescan/restore_rescan.h"
#include "quarantine/set_actions/set_actions.h"
#include "quarantine/sets/set_records.h"
#include "quarantine/sets/sets.h"
#include "quarantine/threat_quarantine/threat_manifest.h"
#include "quarantine/threat_quarantine/threat_quarantine.h"
#include "support/files.h"
#include "support/version.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/removal/seal_tree.h"
#include "velk/removal/vault.h"

namespace velk::quarantine {

namespace fs = std::filesystem;
using evidence::EvidenceLedgerBody;
using evidence::EvidenceLedgerEvent;

namespace {

// 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB. A manifest that cannot be read within this
// bound counts as not found in a restore and is skipped in the listing.
constexpr std::uint64_t kManifestReadLimit = 64ull << 20;

std::string first_chars(std::string_view text, std::size_t n) { return std::string(first_code_points(text, n)); }

QuarantineActionResult answer(bool ok, std::string summary, std::string detail, std::string command,
                              std::optional<std::string> id) {
  return QuarantineActionResult{ok, std::move(summary), std::move(detail), std::move(command), std::move(id)};
}

// The ledger's outcome, appended to the detail.
void note_ledger(QuarantineActionResult& r, const EvidenceLedgerBody& body) {
  // A failed append changes only the detail text; ok stays as it was, since the work on the files
  // is already done by then.
  auto entry = evidence::evidence_ledger_append(body);
  r.detail += entry ? "\n\n--- Evidence Ledger ---\nrecorded entryId=" + entry->id
                    : "\n\n--- Evidence Ledger ---\nNOT recorded: " + entry.error();
}

EvidenceLedgerBody ledger_body(EvidenceLedgerEvent event, const std::string& id, bool ok, std::string snapshot) {
  EvidenceLedgerBody b;
  b.at = evidence::evidence_time_now();
  b.event = event;
  b.objectKey = id;
  b.quarantineId = id;
  b.quarantineOk = ok;
  b.evidenceSnapshot = std::move(snapshot);
  b.relatedPathsActioned = false;
  b.appVersion = std::string(kProductVersion);
  b.rulesetVersion = std::string(evidence::kEvidenceRulesetVersion);
  return b;
}

// An entry whose kind cannot be read counts as present, so a failed lookup never makes a set look
// empty. Only a successful lookup that says Missing gives false.
bool present(const fs::path& p) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  return platform::entry_kind(p, kind) || kind != platform::EntryKind::Missing;
}

// Splits at either separator: "C:\a\b.exe" gives "b.exe", while "/tmp/x/" has nothing after its
// last separator and gives "this item".
std::string final_component(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  return last.empty() ? "this item" : std::string(last);
}

}  // namespace

QuarantineActionResult threat_quarantine_run(const std::vector<std::string>& paths) {
  if (paths.empty()) {
    return answer(false, "No paths provided.", "Quarantine requires an explicit path list from the UI.",
                  "threat_quarantine", std::nullopt);
  }
  // Probed before the move, so that with an unusable ledger the files stay where they are instead
  // of being moved without a record.
  if (auto probe = evidence::probe_evidence_ledger(); !probe) {
    return answer(false, "Could not set this aside (Evidence Ledger unavailable).", probe.error(), "threat_quarantine",
                  std::nullopt);
  }
  const QuarantineMoveOutcome moved = quarantine_move_with_manifest(paths);
  QuarantineActionResult r = moved.result();
  // No id means the folder could not be made and nothing was moved, so there is nothing to record.
  // With an id the ledger gets an entry even when no item moved, then with ok=false.
  if (!moved.quarantineId) return r;
  const std::string& id = *moved.quarantineId;
  note_ledger(r, ledger_body(EvidenceLedgerEvent::RemediateQuarantined, id, moved.ok,
                             "threat_quarantine quarantine_id=" + id + " ok=" + (moved.ok ? "true" : "false") +
                                 " moved_items=" + std::to_string(moved.moved) + "\npaths=" + join(paths, " | ") +
                                 "\ndetail=" + first_chars(moved.detail, 2000)));
  return r;
}

QuarantineActionResult threat_restore_run(std::string_view quarantine_id,
                                          const std::optional<std::string>& restore_confirmation,
                                          const std::optional<std::string>& quarantined_name) {
  const std::string id(quarantine_id);
  std::optional<std::string> item;
  // A name made only of white space is treated as no name and so selects the whole set.
  if (quarantined_name) {
    const std::string_view t = trim_unicode_white_space(*quarantined_name);
    if (!t.empty()) item = std::string(t);
  }
  const char* command = "threat_restore";
  (void)recover_quarantine_sets();  // a set whose commit was cut short is restorable too

  // 1. The rescan and, when it flags something, the second confirmation.
  const RescanDecision decision = rescan_before_restore(
      id, item ? std::optional<std::string_view>(*item) : std::nullopt,
      restore_confirmation ? std::optional<std::string_view>(*restore_confirmation) : std::nullopt);
  // No item has been restored yet. The id goes back with the answer so that the caller can repeat
  // the request with a confirmation.
  if (const auto* needs = std::get_if<RescanNeedsConfirmation>(&decision)) {
    const bool detected = !needs->stillDetected.empty();
    std::string summary =
        detected ? (item ? "VELK still detects this item as harmful software. Restore needs a second confirmation."
                         : "VELK still detects an item in this set as harmful software. Restore needs a second "
                           "confirmation.")
                 : (item ? "VELK could not fully check this item, so restore needs a second confirmation."
                         : "VELK could not fully check an item in this set, so restore needs a second confirmation.");
    return answer(false, std::move(summary), restore_confirmation_detail(needs->stillDetected, needs->notChecked),
                  command, id);
  }
  if (const auto* failed = std::get_if<RescanFail>(&decision)) {
    return answer(false, "Could not check this item again before restore, so it stays in quarantine.",
                  failed->text, command, id);
  }

  // 2. The folder and its manifest.
  const fs::path root = quarantine_root();
  auto folder = resolve_quarantine_path(root, id);
  if (!folder) return answer(false, "Refused threat restore (path policy).", folder.error(), command, std::nullopt);
  const fs::path manifest_path = *folder / "manifest.json";
  auto text = read_file_bounded(manifest_path, kManifestReadLimit);
  if (!text) return answer(false, "Quarantine batch not found.", manifest_path.string(), command, std::nullopt);
  auto manifest = parse_threat_manifest(*text);
  if (!manifest) return answer(false, "Could not restore this item.", first_chars(*text, 200), command, std::nullopt);
  // Without this check an unknown name would skip every entry in the loop and end as a restore of
  // 0 items that does not say why.
  if (item && std::none_of(manifest->entries.begin(), manifest->entries.end(),
                           [&](const ManifestEntry& e) { return e.quarantinedName == *item; })) {
    return answer(false, "That item is not in this quarantine set.", *item, command, id);
  }

  // 3. Each item.
  std::vector<std::string> lines, restored_paths, restored_names, conflicts;
  bool permission_failed = false;
  for (const ManifestEntry& entry : manifest->entries) {
    if (item && entry.quarantinedName != *item) continue;
    // The name and path from the manifest are checked for each item before the vault is asked to
    // restore it, so a refused item stays in the folder and keeps its manifest entry.
    auto source = resolve_quarantine_path(root, id, entry.quarantinedName);
    if (!source) {
      lines.push_back("REFUSED src " + entry.quarantinedName + ": " + source.error());
      continue;
    }
    auto destination = validate_restore_destination(entry.originalPath);
    if (!destination) {
      lines.push_back("REFUSED dest " + entry.quarantinedName + ": " + destination.error());
      continue;
    }
    if (is_protected_path(destination->string())) {
      lines.push_back("REFUSED dest (forbidden): " + destination->string());
      continue;
    }
    if (auto into = open_restore_folder(*destination); !into) {
      lines.push_back("REFUSED dest " + entry.quarantinedName + ": " + into.error());
      continue;
    }

    // Type and size are taken while the item still lies at its source, to give
    // verify_restored_item something to compare with. If the copy cannot be opened or examined, it
    // receives regular = false and size 0.
    bool regular = false;
    std::uint64_t size = 0;
    if (auto copy = removal::open_scan_copy(*source)) {
      platform::EntryKind kind = platform::EntryKind::Missing;
      platform::FileInfo info{};
      if (!platform::entry_kind(copy->path(), kind) && kind == platform::EntryKind::Regular &&
          !platform::stat_path(copy->path(), info)) {
        regular = true;
        size = info.size;
      }
    }

    const std::string display = quarantined_original_name(entry.originalPath, entry.quarantinedName);
    auto back = removal::restore_from_vault(*source, *destination);
    if (!back) {
      const std::string& e = back.error().message;
      // This case is recognised by the start of the message, so a change in the vault's wording
      // would leave conflicts empty for the startup-entry step.
      if (e.starts_with("restore destination already exists")) conflicts.push_back(entry.originalPath);
      // One permission failure marks the whole run: ok ends up false even if other items were
      // restored.
      if (removal::mentions_permission_failure(e)) permission_failed = true;
      const std::string note = "threat restore failed: " + entry.originalPath + ": " + e + "\n";
      std::fputs(note.c_str(), stderr);
      lines.push_back("Could not restore " + display + ". The item was kept safely in quarantine.");
      continue;
    }
    // A true result means the check found a problem. The item is then moved back into the vault
    // under its old name, and only if that fails too does it remain at its original location.
    // Either way it is not counted as restored and its manifest entry stays.
    if (verify_restored_item(*source, *destination, regular, size)) {
      if (removal::vault_move_in(*destination, *source)) {
        lines.push_back("Could not restore " + display + ". The item was kept safely in quarantine.");
      } else {
        lines.push_back("Could not verify that " + final_component(entry.originalPath) +
                        " was restored. It remains at its original location and needs attention.");
      }
      continue;
    }
    restored_paths.push_back(entry.originalPath);
    restored_names.push_back(entry.quarantinedName);
    std::string line = "RESTORED: " + entry.originalPath + " \u2190 " + source->string();
    if (back->warning) line += " (" + *back->warning + ")";
    lines.push_back(std::move(line));
  }

  // 4. The manifest follows, then the autostart entries.
  if (!restored_names.empty()) {
    // Only the names restored above are handed over, so the other items stay listed and can be
    // tried again. A failed update adds a line but does not change ok, since the items are already
    // back.
    if (auto left = drop_restored_entries(*folder, restored_names); !left) {
      const std::string note = "threat restore list update failed: " + left.error() + "\n";
      std::fputs(note.c_str(), stderr);
      lines.push_back("Could not update the quarantine list after restore.");
    }
  }
  // Looks at every entry read at the start, not just the requested one. In a set of three where
  // one item is restored, the other two are still in the folder, so all_gone is false and the
  // behaviour response is kept.
  const bool all_gone = std::none_of(manifest->entries.begin(), manifest->entries.end(), [&](const ManifestEntry& e) {
    return check_quarantine_leaf(e.quarantinedName) && present(*folder / utf8_path(e.quarantinedName));
  });
  const RelinkOutcome relinked =
      relink_persistence_after_restore(*folder, restored_paths, conflicts, all_gone, permission_failed, lines);

  const std::size_t count = restored_paths.size();
  const std::string base = count == 1 ? "Restored 1 item" : "Restored " + std::to_string(count) + " items";
  std::string summary;
  if (permission_failed) {
    // "Restored " is 9 characters long, so substr(9) turns "Restored 2 items" into "2 items".
    summary = "Restore failed: original permissions were not restored (" + base.substr(9) + " before the failure).";
  } else if (relinked.failed) {
    summary = base + ", but startup entries could not be restored.";
  } else {
    summary = base + ".";
  }
  if (!relinked.notes.empty()) summary += " " + join(relinked.notes, " ");
  // Refused items alone do not clear ok: with one of three entries restored and two refused, the
  // answer is ok, and the refusals appear only in the detail.
  const bool ok = count > 0 && !permission_failed && !relinked.failed;
  if (ok && all_gone) forget_behavior_response_of(id);

  QuarantineActionResult r = answer(ok, std::move(summary), join(lines, "\n"), "restore " + folder->string(), id);
  // Built from the finished detail, before note_ledger appends its own outcome, so the snapshot
  // does not contain that note.
  EvidenceLedgerBody body = ledger_body(EvidenceLedgerEvent::Restore, id, ok,
                                        "restore quarantine_id=" + id + " ok=" + (ok ? "true" : "false") +
                                            "\npaths=" + join(restored_paths, " | ") + "\ndetail=" +
                                            first_chars(r.detail, 2000));
  body.restoredPaths = restored_paths;
  if (!ok) body.refusalReason = first_chars(r.detail, 500);
  note_ledger(r, body);
  return r;
}

// Passes consent and token on to purge_quarantine_set and copies its result field by field, with
// batchId becoming the answer's id.
QuarantineActionResult threat_purge_run(std::string_view quarantine_id, bool consent, std::string_view token) {
  const ReclaimResult purged = purge_quarantine_set(quarantine_id, consent, token);
  return answer(purged.ok, purged.summary, purged.detail, purged.command, purged.batchId);
}

std::vector<ThreatQuarantineRow> threat_list_quarantine_run() {
  // Held items are imported and interrupted sets recovered before the root is read, so that both
  // can show up in this same listing.
  import_held_items();
  (void)recover_quarantine_sets();
  const fs::path root = quarantine_root();
  (void)seal_quarantine_root(root);
  std::vector<ThreatQuarantineRow> rows;
  // The sets directly below the root, as the listing gives them: a link among them is no set.
  (void)platform::list_folder(root, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& listed) {
    // Returning true goes on to the next entry, so an unreadable or malformed manifest hides only
    // its own set.
    if (listed.kind != platform::EntryKind::Folder) return true;
    const fs::path set = root / listed.name;
    auto text = read_file_bounded(set / "manifest.json", kManifestReadLimit);
    if (!text) return true;
    auto manifest = parse_threat_manifest(*text);
    if (!manifest) return true;
    // Each row takes its id from the manifest, while a restore looks an id up as a folder under
    // the root, so the two must stay equal.
    for (const ManifestEntry& e : manifest->entries) {
      rows.push_back(
          ThreatQuarantineRow{manifest->id, e.originalPath, (set / utf8_path(e.quarantinedName)).string(), e.quarantinedName, e.movedAt});
    }
    return true;
  });
  // movedAt is compared as text, descending; rows with equal times keep the order in which they
  // were read.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ThreatQuarantineRow& a, const ThreatQuarantineRow& b) { return a.movedAt > b.movedAt; });
  return rows;
}

}  // namespace velk::quarantine
