// What this build can say about file-access interception: the realtime
// backend row (changes are seen only after they happen), the mark probe and
// the continuous deny loop, whose slot nothing on this platform fills. None
// of these touches a file-system filter or mark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vantrel/engine/records.h"
#include "velk/base/json/codec.h"

namespace velk::realtime {

inline constexpr std::string_view kBackendPlatform = "windows";
inline constexpr std::string_view kBackendName = "readdirectorychanges-on-change";
inline constexpr std::string_view kBackendStatement =
    "Windows: on-change notify only. Block-before-open needs signed minifilter/ELAM (honest-absent).";

inline constexpr std::string_view kMarkErrorKind = "not_linux";
inline constexpr std::string_view kMarkStatement =
    "Live fanotify mark is Linux-only; this host has no CAP_SYS_ADMIN fanotify path (honest-absent).";
inline constexpr std::string_view kMarkFolderPrefix = "velk-mark-";

inline constexpr std::string_view kDenyLoopAbsent =
    "Continuous fanotify DENY loop is Linux-only; honest-absent on this host.";
inline constexpr std::string_view kDenyLoopIdle =
    "fanotify DENY loop idle \u2014 live_deny=false until CAP-gated start succeeds";
inline constexpr std::string_view kDenyLoopStopped = "fanotify DENY loop stopped \u2014 live_deny=false";

struct RealtimeBackendRow {
  std::string platform;
  bool preExecIntercept = false;
  bool denyEnabled = false;
  std::string backend;
  std::string statement;
  bool operator==(const RealtimeBackendRow&) const = default;
};

// The row of this platform: on-change notification only, no pre-execution
// interception, no deny.
RealtimeBackendRow realtime_backend_row();

struct FanotifyLoopStatus {
  std::string platform;
  bool running = false;
  bool liveDeny = false;
  std::vector<std::string> roots;
  std::uint64_t denied = 0;
  std::uint64_t allowed = 0;
  std::uint64_t selfBypass = 0;
  std::uint64_t errors = 0;
  std::uint64_t ticks = 0;
  std::string statement;
  bool operator==(const FanotifyLoopStatus&) const = default;
};

// A running deny loop. Nothing on this platform starts one, so the slot
// stays empty; it exists so that the status readers take the same lock a
// real loop would.
struct DenyLoop {};
using DenyLoopSlot = engine::EngineLock<std::optional<DenyLoop>>;
DenyLoopSlot& deny_loop_slot();

// The deny loop's start on this platform: starts nothing, whatever the
// roots, and says so.
FanotifyLoopStatus fanotify_loop_absent(const std::vector<std::string>& roots);

// The loop as its slot holds it: always the idle status here, also when the
// slot's lock is unusable.
FanotifyLoopStatus fanotify_loop_status_report();

// Looks for a loop to stop (there is none) and answers the stopped status.
FanotifyLoopStatus fanotify_loop_stop_report();

struct FanotifyMarkProbe {
  std::string platform;
  std::string path;
  bool attempted = false;
  bool succeeded = false;
  bool probeOk = false;
  std::string errorKind;
  bool claimsLiveDeny = false;
  std::string statement;
  bool operator==(const FanotifyMarkProbe&) const = default;
};

// The mark probe. A given path that is not blank is answered as it stands
// and never opened or made. Otherwise the probe uses a fresh private folder
// "velk-mark-<pid>-<random>" in the temporary folder, made for this call
// alone and removed again (an existing folder is never reused); when it
// cannot be made the answer carries the name it would have had. No mark is
// ever attempted.
FanotifyMarkProbe attempt_fanotify_mark(const std::optional<std::string>& path);

}  // namespace velk::realtime

template <>
struct velk::json::RecordShape<velk::realtime::RealtimeBackendRow> {
  using T = velk::realtime::RealtimeBackendRow;
  static constexpr std::string_view name = "RealtimeBackendRow";
  static constexpr auto fields =
      std::tuple{field("platform", &T::platform), field("preExecIntercept", &T::preExecIntercept),
                 field("denyEnabled", &T::denyEnabled), field("backend", &T::backend),
                 field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::realtime::FanotifyLoopStatus> {
  using T = velk::realtime::FanotifyLoopStatus;
  static constexpr std::string_view name = "FanotifyLoopStatus";
  static constexpr auto fields =
      std::tuple{field("platform", &T::platform), field("running", &T::running),
                 field("liveDeny", &T::liveDeny),   field("roots", &T::roots),
                 field("denied", &T::denied),       field("allowed", &T::allowed),
                 field("selfBypass", &T::selfBypass), field("errors", &T::errors),
                 field("ticks", &T::ticks),         field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::realtime::FanotifyMarkProbe> {
  using T = velk::realtime::FanotifyMarkProbe;
  static constexpr std::string_view name = "FanotifyMarkProbe";
  static constexpr auto fields =
      std::tuple{field("platform", &T::platform),   field("path", &T::path),
                 field("attempted", &T::attempted), field("succeeded", &T::succeeded),
                 field("probeOk", &T::probeOk),     field("errorKind", &T::errorKind),
                 field("claimsLiveDeny", &T::claimsLiveDeny), field("statement", &T::statement)};
};
