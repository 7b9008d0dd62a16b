// The watch's start and stop as the watch commands answer them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/service_watch_status/service_watch_status.h"
#include "velk/base/result.h"

namespace velk::bridge {

inline constexpr std::string_view kServiceWatchStoppedNote =
    "user-mode watch stopped \u2014 never claimed block-before-open";

// Starts the watch (the roots checked in order, the interval clamped) and
// answers its live status, or the start's refusal.
Result<ServiceWatchStatus> service_watch_start(const std::vector<std::string>& roots,
                                               std::optional<std::uint64_t> interval_ms);

// Stops any watch and answers the stopped form; never fails.
ServiceWatchStatus service_watch_stop();

}  // namespace velk::bridge
