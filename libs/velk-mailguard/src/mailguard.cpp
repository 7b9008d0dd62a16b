/*
 * Turns a message's raw headers into a block, unknown or allow answer, and supplies two checks for
 * text that mixes or imitates scripts. The headers are first assessed, then gate_verdict sorts the
 * assessment into one of three outcomes, and mailguard_gate_headers flattens that outcome into a
 * verdict word with its evidence. The script checks decode UTF-8 themselves and share the two
 * homoglyph tables, which are never changed.
 */
#include "velk/mailguard/mailguard.h"

#include <algorithm>

#include <fmt/format.h>

#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::mailguard {

const std::vector<char32_t> kCyrillicHomoglyphs = {0x0430, 0x0435, 0x043E, 0x0440, 0x0441, 0x0443, 0x0445,
                                                   0x0456, 0x0458, 0x0410, 0x0415, 0x041E, 0x0420, 0x0421,
                                                   0x0423, 0x0425, 0x0406, 0x0451, 0x0457, 0x0491};
const std::vector<char32_t> kGreekHomoglyphs = {0x03B1, 0x03B2, 0x03B5, 0x03B9, 0x03BA, 0x03BD, 0x03BF,
                                                0x03C1, 0x03C4, 0x03C5, 0x03C7, 0x0391, 0x0392, 0x0395,
                                                0x0396, 0x0397, 0x0399, 0x039A, 0x039C, 0x039D, 0x039F,
                                                0x03A1, 0x03A4, 0x03A5, 0x03A7};

bool contains_any_code_point(std::string_view text, std::span<const char32_t> table) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    // The loop has no step of its own, so it ends only because next_utf8 moves i on, even when it
    // returns false for a broken sequence.
    if (next_utf8(text, i, c) && std::find(table.begin(), table.end(), c) != table.end()) return true;
  }
  return false;
}

bool is_mixed_script(std::string_view text) {
  bool latin = false, cyrillic = false, greek = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    if (!next_utf8(text, i, c)) continue;
    // The range test must come before the cast: U+0441 cut down to one byte is 0x41, which would
    // count a Cyrillic letter as the Latin "A".
    if (c < 0x80 && is_ascii_alpha(static_cast<char>(c))) latin = true;
    if ((c >= 0x0400 && c <= 0x04FF) ||
        std::find(kCyrillicHomoglyphs.begin(), kCyrillicHomoglyphs.end(), c) != kCyrillicHomoglyphs.end())
      cyrillic = true;
    if ((c >= 0x0370 && c <= 0x03FF) ||
        std::find(kGreekHomoglyphs.begin(), kGreekHomoglyphs.end(), c) != kGreekHomoglyphs.end())
      greek = true;
  }
  // Digits, punctuation and letters of other scripts set no flag, so they neither cause a mix nor
  // hide one.
  return int{latin} + int{cyrillic} + int{greek} >= 2;
}

GateOutcome gate_verdict(const HeaderAssessment& a) {
  // Tested first, so a lookalike or a high score blocks whatever SPF and DKIM say.
  if (a.lookalike || a.score >= 0.85f)
    return GateBlock{.label = std::string(kBlockLabel), .reasons = a.reasons, .score = a.score};
  // Decided means a definite answer, not a good one: Fail counts, while SoftFail, Neutral, Missing
  // and the error results do not. With score 0.2, SPF Pass and DKIM Missing the outcome is
  // unknown.
  const bool decided = (a.spf == AuthResult::Pass || a.spf == AuthResult::Fail) &&
                       (a.dkim == AuthResult::Pass || a.dkim == AuthResult::Fail);
  if (a.score >= 0.4f || !decided)
    return GateUnknown{fmt::format("mailguard inconclusive score={:.2f}; {}", a.score, join(a.reasons, ";"))};
  return GateAllow{};
}

MailGateAnswer mailguard_gate_headers(std::string_view raw) {
  MailGateAnswer out;
  out.statement = std::string(kGateStatement);
  const GateOutcome g = gate_verdict(assess_headers(raw));
  if (const auto* b = std::get_if<GateBlock>(&g)) {
    out.verdict = "block";
    out.evidence.push_back(b->label);
    out.evidence.insert(out.evidence.end(), b->reasons.begin(), b->reasons.end());
  } else if (const auto* u = std::get_if<GateUnknown>(&g)) {
    out.verdict = "unknown";
    out.evidence.push_back(u->message);
  } else {
    // The only branch that sets mayExecute, so a new outcome type needs its own branch above or it
    // would be allowed.
    out.verdict = "allow";
    out.mayExecute = true;
  }
  return out;
}

}  // namespace velk::mailguard
