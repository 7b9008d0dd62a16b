// Fuzz entry for the shell guard: any bytes give at most one finding of each
// text kind, and the text it matches is never longer than the bytes allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "scanning/shell_guard/shell_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 300 * 1024) return 0;
  static const velk::engine::TellStore rules;
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string text = velk::shell_guard::shell_guard_text(bytes);
  // Each replaced byte grows by at most two bytes (U+FFFD is three).
  if (text.size() > 3 * std::min(size, velk::shell_guard::kShellGuardBytes)) std::abort();
  if (velk::shell_guard::shell_guard_assess(text).size() > 4) std::abort();
  (void)velk::shell_guard::shell_guard_findings(rules, bytes);
  return 0;
}
