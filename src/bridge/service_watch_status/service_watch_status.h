// The service-watch status record that the watch commands answer: the live
// form built from a running watch, or the idle form when there is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protection/realtime/service_watch/service_watch.h"
#include "velk/base/json/codec.h"

namespace velk::bridge {

inline constexpr std::string_view kServiceWatchIdleNote =
    "user-mode ServiceCore watch idle (opt-in; LKG-bounded; not pre-exec)";
inline constexpr std::string_view kServiceWatchLiveNote =
    "user-mode poll \u2192 ServiceCore; Unknown never Allow; no auto-quarantine; not block-before-open";

struct ServiceWatchStatus {
  bool running = false;
  std::vector<std::string> roots;
  std::uint64_t intervalMs = realtime::kServiceWatchDefaultIntervalMs;
  std::uint64_t ticks = 0;
  std::uint64_t filesSeen = 0;
  std::uint64_t blocks = 0;
  std::uint64_t unknowns = 0;
  std::uint64_t allows = 0;
  bool pretendsPreExec = false;
  std::string note;
  bool operator==(const ServiceWatchStatus&) const = default;
};

// The live form of a watch as `snapshot` saw it; the idle form for nothing.
ServiceWatchStatus service_watch_poll(const std::optional<realtime::ServiceWatchSnapshot>& snapshot);

// The watch now, read under its lock: live, or idle when there is no watch
// or the lock is unusable.
ServiceWatchStatus service_watch_statement();

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::ServiceWatchStatus> {
  using T = velk::bridge::ServiceWatchStatus;
  static constexpr std::string_view name = "ServiceWatchStatus";
  static constexpr auto fields =
      std::tuple{field("running", &T::running),     field("roots", &T::roots),
                 field("intervalMs", &T::intervalMs), field("ticks", &T::ticks),
                 field("filesSeen", &T::filesSeen), field("blocks", &T::blocks),
                 field("unknowns", &T::unknowns),   field("allows", &T::allows),
                 field("pretendsPreExec", &T::pretendsPreExec), field("note", &T::note)};
};
