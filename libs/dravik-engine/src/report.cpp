/*
 * Turns audit categories and verdicts into display words and audit reports into JSON. The JSON
 * comes in two forms: one written into a caller's writer, the other returned as pretty-printed
 * text.
 */
#include "dravik/report.h"

namespace velk::dravik {

std::string_view category_display_word(AuditCategory c) {
  switch (c) {
    case AuditCategory::Process: return "Process";
    case AuditCategory::Memory: return "Memory";
    case AuditCategory::Kernel: return "Kernel";
    case AuditCategory::Files: return "Files";
    case AuditCategory::Handles: return "Handles";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::string_view verdict_display_word(VerdictLevel level) {
  switch (level) {
    case VerdictLevel::InBalance: return "in balance";
    case VerdictLevel::Deviation: return "deviation";
    case VerdictLevel::Disruption: return "disruption";
    case VerdictLevel::Oblivion: return "oblivion";
  }
  return "";
}

// Picks the explanation by level: none when in balance, the reason for a deviation, the technique
// for the levels beyond. An absent field gives empty text.
std::string EquilibriumVerdict::text() const {
  if (verdict == VerdictLevel::InBalance) return {};
  if (verdict == VerdictLevel::Deviation) return reason.value_or("");
  return technique.value_or("");
}

void audit_report_to_json(const AuditReport& report, json::Writer& out) { json::write(out, report); }

std::string audit_report_to_json(const AuditReport& report) { return json::encode_pretty(report); }

}  // namespace velk::dravik
