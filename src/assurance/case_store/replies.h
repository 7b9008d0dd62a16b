// The two answer forms of the device-assurance commands.
//
// A command that answers with a case returns a CaseReply: the dispatcher
// writes the case in its compact form, and an error text fails the call with
// that text as its JSON string. The backup-assurance actions answer with a
// LedgerActionResult in the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "assurance/case_model/device_case.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::assurance {

using CaseReply = Result<DeviceCase>;

// The command's answer for the outcome of its work on a case.
inline CaseReply respond_case_result(Result<DeviceCase> outcome) { return outcome; }
inline CaseReply reply_with_case(Result<DeviceCase> outcome) { return respond_case_result(std::move(outcome)); }

// The common action result with the id of the value-ledger entry that
// records the action (null when none was written).
struct LedgerActionResult {
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string command;
  std::optional<std::string> ledgerEntryId;
  bool operator==(const LedgerActionResult&) const = default;
};

using LedgerActionReply = Result<LedgerActionResult>;

inline LedgerActionReply answer_ledger_action(Result<LedgerActionResult> outcome) { return outcome; }
inline LedgerActionReply reply_with_ledger_result(Result<LedgerActionResult> outcome) {
  return answer_ledger_action(std::move(outcome));
}

}  // namespace velk::assurance

template <>
struct velk::json::RecordShape<velk::assurance::LedgerActionResult> {
  using T = velk::assurance::LedgerActionResult;
  static constexpr std::string_view name = "LedgerActionResult";
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok), field("summary", &T::summary), field("detail", &T::detail),
                 field("command", &T::command), nullable_field("ledgerEntryId", &T::ledgerEntryId)};
};
