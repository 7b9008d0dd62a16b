/*
 * Supplies an interceptor that ignores the process and the path and gives one fixed unknown
 * decision, and puts verdicts into words.
 */
#include "protection/realtime/preexec_interceptor/preexec_interceptor.h"

namespace velk::realtime {

std::string_view preexec_verdict_word(PreExecVerdict v) {
  switch (v) {
    case PreExecVerdict::Allow: return "allow";
    case PreExecVerdict::Block: return "block";
    case PreExecVerdict::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumeration, which then reads as unknown and never as
  // allow.
  return "unknown";
}

PreExecDecision AbsentPreExecInterceptor::decide(std::uint32_t, std::string_view) const {
  return PreExecDecision{.verdict = PreExecVerdict::Unknown, .reason = std::string(kPreExecInterceptorAbsent)};
}

std::unique_ptr<PreExecInterceptor> platform_preexec_interceptor() {
  return std::make_unique<AbsentPreExecInterceptor>();
}

}  // namespace velk::realtime
