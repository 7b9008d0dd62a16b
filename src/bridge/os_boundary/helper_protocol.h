// The privileged helper protocol as the window application sees it: a fixed
// allow-list of operations that only a privileged helper could carry out,
// the protocol's status built from the file-access helper's own status file,
// and the dispatch that names an operation and is always declined. Nothing
// here contacts a helper or carries out an operation.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protection/resident/resident_runtime.h"
#include "velk/base/json/codec.h"

namespace velk::bridge {

inline constexpr std::array<std::string_view, 5> kPrivilegedHelperOps = {
    "fanotify_mark", "fanotify_loop_start", "network_isolate", "network_killswitch", "snapshot_freeze"};

struct HelperProtocolStatus {
  bool helperInstalled = false;
  std::string transport;
  std::vector<std::string> allowlistedOps;
  std::string statement;
};

struct HelperDispatchResult {
  std::string op;
  bool ok = false;
  bool unavailable = true;
  std::string detail;
};

// The protocol's status for a helper status record: live only when the
// helper is privileged, running and denying.
HelperProtocolStatus helper_protocol_status_from(const FanotifyHelperStatus& helper);

// The same for the helper status file as it reads now.
HelperProtocolStatus helper_protocol_status_build();

// Declines an operation on the allow-list (matched after trimming, case
// sensitive) as unavailable, and refuses any other name as given.
HelperDispatchResult helper_protocol_dispatch(std::string_view op_id);

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::HelperProtocolStatus> {
  using T = velk::bridge::HelperProtocolStatus;
  static constexpr std::string_view name = "HelperProtocolStatus";
  static constexpr auto fields =
      std::tuple{field("helperInstalled", &T::helperInstalled), field("transport", &T::transport),
                 field("allowlistedOps", &T::allowlistedOps), field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::bridge::HelperDispatchResult> {
  using T = velk::bridge::HelperDispatchResult;
  static constexpr std::string_view name = "HelperDispatchResult";
  static constexpr auto fields = std::tuple{field("op", &T::op), field("ok", &T::ok),
                                            field("unavailable", &T::unavailable), field("detail", &T::detail)};
};
