/*
 * Looks up environment variables at three levels of strictness, each built on the one before.
 * Unset, badly encoded and blank values all come out of env_trimmed() as nullopt, so callers
 * cannot tell them apart there.
 */
#include "support/env.h"

#include <velk/platform/environment.h>

#include "velk/base/text.h"

namespace velk {

std::optional<std::string> env_value(std::string_view name) { return platform::environment().get(name); }

std::optional<std::string> env_text(std::string_view name) {
  auto v = env_value(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> env_trimmed(std::string_view name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  std::string trimmed(trim_unicode_white_space(*v));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace velk
