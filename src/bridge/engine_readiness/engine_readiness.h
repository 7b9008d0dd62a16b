// How ready the bridge's scan engine is, and what the bridge has counted
// since this process started: both read from live values in one holding of
// the bridge lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::bridge {

inline constexpr std::string_view kReadinessEmpty =
    "ServiceCore YARA empty \u2014 incomplete; not a clean protection claim.";

struct EngineReadiness {
  std::string summary;
  std::uint64_t hashLadderEnrolled = 0;
  std::uint64_t yaraRules = 0;
  std::uint64_t updateGeneration = 0;
  bool ready = false;
  bool watchRunning = false;
  bool preExecAuthority = false;
  bool zeroDilution = true;
  bool must4OutboundDefault = false;
};

// The service core's readiness: its rule and digest counts and generation,
// whether the service watch runs and whether pre-execution blocking is live.
// The watch status and the backend row are read before the bridge lock is
// taken (the watch lock and the bridge lock are never held together). Fails
// with "av_bridge lock poisoned" or the bridge state's creation failure.
Result<EngineReadiness> service_core_readiness();

struct EngineTelemetry {
  std::uint64_t hashLadderEnrolled = 0;
  std::uint64_t yaraRules = 0;
  std::uint64_t updateGeneration = 0;
  std::uint64_t busDenied = 0;
  std::uint64_t busAllowed = 0;
  std::uint64_t busUnknown = 0;
  std::uint64_t scans = 0;
  std::uint64_t blocks = 0;
  std::uint64_t unknowns = 0;
  std::uint64_t allows = 0;
  std::uint64_t quarantines = 0;
  std::uint64_t restores = 0;
  std::uint64_t purges = 0;
  std::uint64_t definitionApplies = 0;
  std::uint64_t definitionRejects = 0;
  bool definitionSyncConfigured = false;
  std::uint64_t amtsoBlocks = 0;
  std::uint64_t amtsoAllows = 0;
  std::uint64_t evidenceAppends = 0;
  std::uint64_t policyGeneration = 1;
  bool zeroDilution = true;
  bool preExecAuthority = false;
};

// The bridge's counters with the core's counts, all from one holding of the
// bridge lock.
Result<EngineTelemetry> engine_telemetry();

}  // namespace velk::bridge

// The health report writes `ready` first and `summary` last.
template <>
struct velk::json::RecordShape<velk::bridge::EngineReadiness> {
  using T = velk::bridge::EngineReadiness;
  static constexpr std::string_view name = "EngineReadiness";
  static constexpr auto fields =
      std::tuple{field("ready", &T::ready),
                 field("hashLadderEnrolled", &T::hashLadderEnrolled),
                 field("yaraRules", &T::yaraRules),
                 field("updateGeneration", &T::updateGeneration),
                 field("watchRunning", &T::watchRunning),
                 field("preExecAuthority", &T::preExecAuthority),
                 field("zeroDilution", &T::zeroDilution),
                 field("must4OutboundDefault", &T::must4OutboundDefault),
                 field("summary", &T::summary)};
};

template <>
struct velk::json::RecordShape<velk::bridge::EngineTelemetry> {
  using T = velk::bridge::EngineTelemetry;
  static constexpr std::string_view name = "EngineTelemetry";
  static constexpr auto fields = std::tuple{field("hashLadderEnrolled", &T::hashLadderEnrolled),
                                            field("yaraRules", &T::yaraRules),
                                            field("updateGeneration", &T::updateGeneration),
                                            field("busDenied", &T::busDenied),
                                            field("busAllowed", &T::busAllowed),
                                            field("busUnknown", &T::busUnknown),
                                            field("scans", &T::scans),
                                            field("blocks", &T::blocks),
                                            field("unknowns", &T::unknowns),
                                            field("allows", &T::allows),
                                            field("quarantines", &T::quarantines),
                                            field("restores", &T::restores),
                                            field("purges", &T::purges),
                                            field("definitionApplies", &T::definitionApplies),
                                            field("definitionRejects", &T::definitionRejects),
                                            field("definitionSyncConfigured", &T::definitionSyncConfigured),
                                            field("amtsoBlocks", &T::amtsoBlocks),
                                            field("amtsoAllows", &T::amtsoAllows),
                                            field("evidenceAppends", &T::evidenceAppends),
                                            field("policyGeneration", &T::policyGeneration),
                                            field("zeroDilution", &T::zeroDilution),
                                            field("preExecAuthority", &T::preExecAuthority)};
};
