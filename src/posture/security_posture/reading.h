// Small readings shared by the posture checks.
#pragma once

#include <initializer_list>
#include <string_view>

#include "shell/process_runner/powershell_runner.h"

namespace velk::posture {

// The member under `first`, else under `second`; nullptr when neither exists.
inline const JsonValue* key_or(const JsonValue& obj, std::string_view first, std::string_view second) {
  const JsonValue* v = obj.find(first);
  return v != nullptr ? v : obj.find(second);
}

// `text` contains one of `words` (exactly as written).
inline bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace velk::posture
