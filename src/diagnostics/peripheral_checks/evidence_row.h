// One hands-on peripheral test with its recorded outcome: the record that the
// diagnostics tools make and the peripheral verifier keeps.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "velk/base/json/codec.h"

namespace velk::diagnostics {

// The JSON form of each value is the word paired with it in EnumWords below, so a new value needs
// a pair there too.
enum class CheckResult { Pass, Fail, NotTested };

struct EvidenceRow {
  std::string testId;
  std::string label;
  // Starts as NotTested so that a row nobody has filled in can't be read as a pass.
  CheckResult result = CheckResult::NotTested;
  std::string note;
  std::string updatedAt;  // RFC 3339 UTC, or empty when never recorded
  // Empty when the test needs no permission; the JSON then carries the key with null.
  std::optional<std::string> requiresPermission;
  bool operator==(const EvidenceRow&) const = default;
};

}  // namespace velk::diagnostics

template <>
struct velk::json::EnumWords<velk::diagnostics::CheckResult> {
  static constexpr std::string_view name = "CheckResult";
  // These words are the encoded form, so changing one changes the JSON that readers of a row see.
  static constexpr std::array words = {
      std::pair{velk::diagnostics::CheckResult::Pass, std::string_view{"pass"}},
      std::pair{velk::diagnostics::CheckResult::Fail, std::string_view{"fail"}},
      std::pair{velk::diagnostics::CheckResult::NotTested, std::string_view{"notTested"}},
  };
};

template <>
struct velk::json::RecordShape<velk::diagnostics::EvidenceRow> {
  using T = velk::diagnostics::EvidenceRow;
  static constexpr std::string_view name = "EvidenceRow";
  // The order here is the order of the keys in the JSON, whatever the order of the struct's
  // members.
  static constexpr auto fields =
      std::tuple{field("testId", &T::testId),       field("label", &T::label),
                 field("result", &T::result),       field("note", &T::note),
                 field("updatedAt", &T::updatedAt), nullable_field("requiresPermission", &T::requiresPermission)};
};
