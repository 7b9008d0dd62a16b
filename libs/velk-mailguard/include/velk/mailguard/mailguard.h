// The mail gate's verdict from a header assessment: "allow" only when SPF and
// DKIM pass, DMARC does not object and nothing looks wrong; "unknown" never
// allows anything.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/mailguard/auth.h"

namespace velk::mailguard {

inline constexpr std::string_view kBlockLabel = "mailguard prevention";
inline constexpr std::string_view kGateStatement = "L4 mailguard header-only; no live DNS \u2014 Unknown stays fail-closed.";

struct GateAllow {};
struct GateUnknown {
  std::string message;
};
struct GateBlock {
  std::string label;
  std::vector<std::string> reasons;
  float score = 0.0f;
};
using GateOutcome = std::variant<GateAllow, GateUnknown, GateBlock>;

GateOutcome gate_verdict(const HeaderAssessment& a);

// Whether the UTF-8 text holds any of the code points (ill-formed bytes match none).
bool contains_any_code_point(std::string_view text, std::span<const char32_t> table);
// Whether at least two of Latin (ASCII letters), Cyrillic and Greek occur.
bool is_mixed_script(std::string_view text);

extern const std::vector<char32_t> kCyrillicHomoglyphs;
extern const std::vector<char32_t> kGreekHomoglyphs;

// The command's answer.
struct MailGateAnswer {
  std::string verdict;
  bool mayExecute = false;
  std::vector<std::string> evidence;
  std::string statement;
};
MailGateAnswer mailguard_gate_headers(std::string_view raw);

}  // namespace velk::mailguard

template <>
struct velk::json::RecordShape<velk::mailguard::MailGateAnswer> {
  using T = velk::mailguard::MailGateAnswer;
  static constexpr std::string_view name = "MailGateAnswer";
  static constexpr auto fields = std::tuple{field("verdict", &T::verdict), field("mayExecute", &T::mayExecute),
                                            field("evidence", &T::evidence), field("statement", &T::statement)};
};
