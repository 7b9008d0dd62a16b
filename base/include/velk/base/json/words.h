// The fixed word of an enumeration value, as the record codec writes it.
#pragma once

#include <optional>
#include <string_view>

#include "velk/base/json/codec.h"

namespace velk::json {

// The declared word of `v`; nothing for a value outside the declared words.
template <Words T>
constexpr std::optional<std::string_view> word_of(T v) {
  for (const auto& [value, word] : EnumWords<T>::words) {
    if (value == v) return word;
  }
  return std::nullopt;
}

}  // namespace velk::json
