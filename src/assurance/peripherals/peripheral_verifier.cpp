/*
 * Keeps the results of the hands-on checks and builds the report on them. Loading always starts
 * from the fixed catalogue and lays the stored rows over it by test id, so the file can change
 * what a row holds but not which rows exist or their order. Recording a result loads that
 * checklist, changes one row and writes the whole list back. The report counts the loaded rows by
 * result, and its usual entry does so on the blocking pool.
 */
#include "assurance/peripherals/peripheral_verifier.h"

#include <array>
#include <optional>
#include <utility>

#include <velk/platform/file_ops.h>

#include "diagnostics/peripheral_checks/peripheral_check.h"
#include "dispatch/runtime.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::assurance {
namespace {

namespace fs = std::filesystem;

// A checklist of eight short rows is far below this; a larger file is not
// one the verifier wrote and is disregarded like any other foreign file.
constexpr std::uint64_t kEvidenceMaxBytes = 1 << 20;

struct CatalogueEntry {
  std::string_view testId;
  std::string_view label;
  std::optional<std::string_view> permission;
};

// The order here is the order of the checklist. The test id is the key that joins a stored row to
// its entry, so renaming one leaves results recorded under the old id without a match, and they
// are dropped.
constexpr std::array<CatalogueEntry, 8> kCatalogue = {{
    {"camera_preview", "Camera preview", "camera"},
    {"microphone_level", "Microphone level", "microphone"},
    {"speaker_channel", "Speaker channel check", std::nullopt},
    {"keyboard_map", "Keyboard key-map", std::nullopt},
    {"display_uniformity", "Display uniformity / dead pixel", std::nullopt},
    {"usb_enumeration", "USB port enumeration", std::nullopt},
    {"bluetooth_inventory", "Bluetooth inventory", std::nullopt},
    {"battery_health", "Battery health reading", std::nullopt},
}};

PeripheralInventory windows_inventory() {
  PeripheralInventory inv;
  inv.ok = false;
  inv.summary = "Unavailable — Windows peripheral inventory not wired in Phase 13.";
  inv.batterySummary = inv.displaySummary = inv.audioSummary = "Unavailable";
  inv.platformNote = "Evidence rows can still be recorded; OS inventory TODO.";
  inv.scannedAt = now_rfc3339_exact();
  return inv;
}

}  // namespace

std::vector<EvidenceRow> peripheral_catalogue() {
  std::vector<EvidenceRow> rows;
  rows.reserve(kCatalogue.size());
  for (const CatalogueEntry& e : kCatalogue)
    rows.push_back(diagnostics::new_evidence_row(e.testId, e.label, e.permission));
  return rows;
}

std::vector<EvidenceRow> checklist_from_evidence_text(std::string_view text) {
  std::vector<EvidenceRow> rows = peripheral_catalogue();
  // Bytes that are not UTF-8 are refused before decoding, so broken text cannot reach a note or
  // label.
  if (!is_valid_utf8(text)) return rows;
  auto stored = json::decode_text<std::vector<EvidenceRow>>(text);
  if (!stored) return rows;
  for (EvidenceRow& s : *stored) {
    // Stored rows are taken in file order, so of two with the same id the later one wins. One
    // whose id matches no entry is left out, and entries without a stored row stay as the
    // catalogue gives them.
    for (EvidenceRow& row : rows) {
      if (row.testId == s.testId) {
        row = std::move(s);
        // Needed for more than speed: s has just been moved from, so its test id must not be
        // compared again.
        break;
      }
    }
  }
  return rows;
}

fs::path peripheral_evidence_path() {
  const fs::path root = paths::peripheral_verifier_root();
  (void)platform::make_private_dir(root);
  return root / "evidence.json";
}

std::vector<EvidenceRow> load_peripheral_checklist() {
  auto text = read_file_bounded(peripheral_evidence_path(), kEvidenceMaxBytes);
  if (!text) return peripheral_catalogue();
  return checklist_from_evidence_text(*text);
}

Result<CheckResult> parse_check_result(std::string_view word) {
  // Folding lets "PASS" and "notTested" through, the latter as "nottested". Spaces are not
  // trimmed, so " pass" is refused.
  const std::string folded = to_lower_ascii(word);
  if (folded == "pass") return CheckResult::Pass;
  if (folded == "fail") return CheckResult::Fail;
  if (folded == "nottested" || folded == "not_tested" || folded == "not-tested") return CheckResult::NotTested;
  return err("result must be pass | fail | notTested");
}

Result<EvidenceRow> set_peripheral_result(std::string_view test_id, std::string_view result, std::string_view note) {
  // The word is checked before the file is read, so a bad result costs no disk access and changes
  // nothing.
  auto word = parse_check_result(result);
  if (!word) return err(std::move(word).error());
  std::vector<EvidenceRow> rows = load_peripheral_checklist();
  // Points into rows, so the vector must not grow or be reordered until the return.
  EvidenceRow* row = nullptr;
  for (EvidenceRow& r : rows) {
    if (r.testId == test_id) row = &r;
  }
  if (!row) return err("Unknown test id “" + std::string(test_id) + "”.");
  row->result = *word;
  row->note = std::string(first_code_points(note, kEvidenceNoteMaxChars));
  row->updatedAt = now_rfc3339_exact();
  // Through the atomic writer, owner-only: a crash or a full disk mid-write
  // leaves the previous file whole instead of one the next load disregards.
  if (Status written = atomic_write_private(peripheral_evidence_path(), json::encode_pretty(rows)); !written)
    return err(std::move(written).error());
  // Moved out only after the list has been encoded and written; doing it earlier would store an
  // emptied row.
  return std::move(*row);
}

PeripheralVerifierReport peripheral_verifier_report_now() {
  PeripheralVerifierReport r;
  r.inventory = windows_inventory();
  r.evidence = load_peripheral_checklist();
  // Two passes, one failure and five untested rows give "2 pass, 1 fail, 5 not tested" in the
  // summary.
  for (const EvidenceRow& row : r.evidence) {
    switch (row.result) {
      case CheckResult::Pass: ++r.passCount; break;
      case CheckResult::Fail: ++r.failCount; break;
      case CheckResult::NotTested: ++r.notTestedCount; break;
    }
  }
  // Speaks for the evidence part alone: it is true although inventory.ok is false.
  r.ok = true;
  r.summary = "Evidence store — " + std::to_string(r.passCount) + " pass, " + std::to_string(r.failCount) +
              " fail, " + std::to_string(r.notTestedCount) + " not tested (inventory Unavailable).";
  r.platformNote = "Windows inventory Unavailable this phase.";
  return r;
}

// Evidence stays empty and the counts stay zero, so ok is what tells this report from one with
// nothing recorded. The failure text goes into both summaries.
PeripheralVerifierReport peripheral_verifier_report_failed(std::string_view failure) {
  PeripheralVerifierReport r;
  r.ok = false;
  r.summary = "Verifier worker failed: " + std::string(failure);
  r.inventory.ok = false;
  r.inventory.summary = std::string(failure);
  r.inventory.scannedAt = now_rfc3339_exact();
  return r;
}

PeripheralVerifierReport run_peripheral_verifier_report() {
  auto done = dispatch::run_blocking([] { return peripheral_verifier_report_now(); });
  if (!done) return peripheral_verifier_report_failed(done.error());
  return std::move(*done);
}

}  // namespace velk::assurance
