// The process-suspension interceptor: the piece that would hold a new
// program back until it is judged. This platform has none, so the absent
// interceptor answers every request "unknown" with the reason why; it opens
// no file, contacts no driver and suspends nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velk::realtime {

inline constexpr std::string_view kPreExecInterceptorAbsent =
    "Windows process-suspension interceptor / ELAM minifilter absent \u2014 cannot block-before-open";

enum class PreExecVerdict : std::uint8_t { Allow, Block, Unknown };

// "allow", "block", "unknown".
std::string_view preexec_verdict_word(PreExecVerdict v);

struct PreExecDecision {
  PreExecVerdict verdict = PreExecVerdict::Unknown;
  std::string reason;
};

class PreExecInterceptor {
 public:
  virtual ~PreExecInterceptor() = default;
  // The decision for process `pid` about to run `path`.
  virtual PreExecDecision decide(std::uint32_t pid, std::string_view path) const = 0;
};

class AbsentPreExecInterceptor final : public PreExecInterceptor {
 public:
  PreExecDecision decide(std::uint32_t pid, std::string_view path) const override;
};

// The interceptor of this platform: the absent one.
std::unique_ptr<PreExecInterceptor> platform_preexec_interceptor();

}  // namespace velk::realtime
