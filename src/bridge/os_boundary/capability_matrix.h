// Which protection surfaces of this host really work, and what may be
// claimed to a customer: the nine-row capability matrix and the continuous
// protection posture. Both read their providers afresh on every call and
// change nothing on the host.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::bridge {

inline constexpr std::string_view kMatrixSummaryPreExec =
    "At least one surface reports live pre-exec \u2014 verify CAP/driver/entitlement before customer claims.";
inline constexpr std::string_view kMatrixSummaryNone =
    "No pre-exec surface live on this host \u2014 user-mode ServiceCore / watch only (honest).";
inline constexpr std::string_view kClaimPreExecReady =
    "Pre-exec intercept probe positive and ServiceCore ready \u2014 still verify CAP/driver before marketing "
    "block-before-open.";
inline constexpr std::string_view kClaimUserModeReady =
    "Threat Detection / ServiceCore ready in user mode \u2014 not a claim of kernel block-before-open on this host.";
inline constexpr std::string_view kClaimIncomplete = "Protection incomplete \u2014 do not claim continuous OS-level AV.";

struct ProtectionSurface {
  std::string id;
  std::string platform;
  std::string backend;
  bool live = false;
  bool mayClaimPreExec = false;
  std::string statement;
};

struct ProtectionCapabilityMatrix {
  std::vector<ProtectionSurface> surfaces;
  bool anyPreExec = false;
  bool zeroDilution = true;
  std::string summary;
};

struct ContinuousProtectionPosture {
  bool preExec = false;
  bool serviceCoreReady = false;
  bool watchRunning = false;
  bool killswitchAvailable = false;
  bool isolationAvailable = false;
  bool zeroDilution = true;
  bool must4Ok = false;
  std::string customerClaim;
  std::string engineerDetail;
};

// The nine surfaces in their fixed order. Takes no lock and never fails:
// a missing or unreadable status file gives its provider's fallback.
ProtectionCapabilityMatrix protection_capability_matrix_build();

// The customer claim for the pre-exec and readiness flags.
std::string_view posture_claim(bool pre_exec, bool service_core_ready);

// The readiness report (its failure is the answer), the backend row, the
// kill-switch probe and a dry isolation request on a refusing executor.
Result<ContinuousProtectionPosture> continuous_protection_posture();

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::ProtectionSurface> {
  using T = velk::bridge::ProtectionSurface;
  static constexpr std::string_view name = "ProtectionSurface";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),     field("platform", &T::platform), field("backend", &T::backend),
                 field("live", &T::live), field("mayClaimPreExec", &T::mayClaimPreExec), field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::bridge::ProtectionCapabilityMatrix> {
  using T = velk::bridge::ProtectionCapabilityMatrix;
  static constexpr std::string_view name = "ProtectionCapabilityMatrix";
  static constexpr auto fields = std::tuple{field("surfaces", &T::surfaces), field("anyPreExec", &T::anyPreExec),
                                            field("zeroDilution", &T::zeroDilution), field("summary", &T::summary)};
};

template <>
struct velk::json::RecordShape<velk::bridge::ContinuousProtectionPosture> {
  using T = velk::bridge::ContinuousProtectionPosture;
  static constexpr std::string_view name = "ContinuousProtectionPosture";
  static constexpr auto fields = std::tuple{field("preExec", &T::preExec),
                                            field("serviceCoreReady", &T::serviceCoreReady),
                                            field("watchRunning", &T::watchRunning),
                                            field("killswitchAvailable", &T::killswitchAvailable),
                                            field("isolationAvailable", &T::isolationAvailable),
                                            field("zeroDilution", &T::zeroDilution),
                                            field("must4Ok", &T::must4Ok),
                                            field("customerClaim", &T::customerClaim),
                                            field("engineerDetail", &T::engineerDetail)};
};
