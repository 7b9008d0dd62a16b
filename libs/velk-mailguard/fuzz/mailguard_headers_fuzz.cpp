// Fuzz entry for the mail gate: any text gives an assessment and a verdict;
// a block always carries the label first, an unknown exactly one message,
// and an allow needs SPF and DKIM to pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "velk/mailguard/auth.h"
#include "velk/mailguard/mailguard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return 0;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const velk::mailguard::HeaderAssessment a = velk::mailguard::assess_headers(raw);
  if (a.score < 0.0f || a.score > 0.9f) std::abort();
  const velk::mailguard::GateOutcome g = velk::mailguard::gate_verdict(a);
  if (std::holds_alternative<velk::mailguard::GateAllow>(g)) {
    if (a.spf != velk::mailguard::AuthResult::Pass || a.dkim != velk::mailguard::AuthResult::Pass) std::abort();
    if (!a.reasons.empty()) std::abort();
  }
  const velk::mailguard::MailGateAnswer answer = velk::mailguard::mailguard_gate_headers(raw);
  if (answer.mayExecute != (answer.verdict == "allow")) std::abort();
  if (answer.verdict == "unknown" && answer.evidence.size() != 1) std::abort();
  if (answer.verdict == "block" && (answer.evidence.empty() || answer.evidence[0] != "mailguard prevention")) std::abort();
  return 0;
}
