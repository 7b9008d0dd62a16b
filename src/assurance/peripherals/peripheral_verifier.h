// The peripheral verifier: a fixed checklist of eight hands-on tests whose
// recorded results are kept in evidence.json in the verifier's folder, and a
// report that adds the operating system's peripheral inventory (not
// available on Windows yet, and said so in words).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "diagnostics/peripheral_checks/evidence_row.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::assurance {

using diagnostics::CheckResult;
using diagnostics::EvidenceRow;

inline constexpr std::size_t kEvidenceNoteMaxChars = 500;

struct PeripheralInventory {
  bool ok = false;
  std::string summary;
  std::vector<std::string> usb;
  std::vector<std::string> bluetooth;
  std::string batterySummary;
  std::string displaySummary;
  std::string audioSummary;
  std::string platformNote;
  std::string scannedAt;
};

struct PeripheralVerifierReport {
  bool ok = false;
  std::string summary;
  PeripheralInventory inventory;
  std::vector<EvidenceRow> evidence;
  std::uint32_t passCount = 0;
  std::uint32_t failCount = 0;
  std::uint32_t notTestedCount = 0;
  std::string platformNote;
};

// The eight catalogue rows, nothing recorded.
std::vector<EvidenceRow> peripheral_catalogue();

// The checklist from the text of evidence.json: the catalogue rows, each
// replaced whole by the last stored row with its test id. A text that does
// not read as an array of rows is disregarded whole.
std::vector<EvidenceRow> checklist_from_evidence_text(std::string_view text);

// evidence.json in the verifier's folder; the folder is created (owner-only)
// when missing, and a failure to create it is left to the write.
std::filesystem::path peripheral_evidence_path();

// The checklist from evidence.json (the catalogue when it is missing or
// cannot be used).
std::vector<EvidenceRow> load_peripheral_checklist();

// The result word, its ASCII letters folded: pass, fail, or nottested /
// not_tested / not-tested; else "result must be pass | fail | notTested".
Result<CheckResult> parse_check_result(std::string_view word);

// Records one test's result and note (cut to 500 code points) with the time
// now, writes the whole checklist, and answers the updated row.
Result<EvidenceRow> set_peripheral_result(std::string_view test_id, std::string_view result, std::string_view note);

// The report from the checklist and the inventory, read now.
PeripheralVerifierReport peripheral_verifier_report_now();

// The report when its task failed with `failure`.
PeripheralVerifierReport peripheral_verifier_report_failed(std::string_view failure);

// The report as one task on the blocking pool; waits for it.
PeripheralVerifierReport run_peripheral_verifier_report();

}  // namespace velk::assurance

template <>
struct velk::json::RecordShape<velk::assurance::PeripheralInventory> {
  using T = velk::assurance::PeripheralInventory;
  static constexpr std::string_view name = "PeripheralInventory";
  static constexpr auto fields = std::tuple{
      field("ok", &T::ok),
      field("summary", &T::summary),
      field("usb", &T::usb),
      field("bluetooth", &T::bluetooth),
      field("batterySummary", &T::batterySummary),
      field("displaySummary", &T::displaySummary),
      field("audioSummary", &T::audioSummary),
      field("platformNote", &T::platformNote),
      field("scannedAt", &T::scannedAt)};
};

template <>
struct velk::json::RecordShape<velk::assurance::PeripheralVerifierReport> {
  using T = velk::assurance::PeripheralVerifierReport;
  static constexpr std::string_view name = "PeripheralVerifierReport";
  static constexpr auto fields = std::tuple{
      field("ok", &T::ok),
      field("summary", &T::summary),
      field("inventory", &T::inventory),
      field("evidence", &T::evidence),
      field("passCount", &T::passCount),
      field("failCount", &T::failCount),
      field("notTestedCount", &T::notTestedCount),
      field("platformNote", &T::platformNote)};
};
