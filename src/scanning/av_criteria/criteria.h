// What the AV-criteria commands answer: the capability checklist and the
// auto-respond outcomes of a list of detected paths.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "scanning/av_criteria/respond.h"
#include "velk/base/json/codec.h"

namespace velk::av_criteria {

inline constexpr std::string_view kCriteriaStatement =
    "VELK has antivirus capability: it detects harmful software, moves it safely into quarantine and helps you "
    "remove it. You can restore items from quarantine, and nothing is permanently deleted without your OK.";

struct CapabilityChecklist {
  bool preExecPolicy = true;
  bool kernelDriverLoaded = false;
  std::string kernelEnforcement = "blocked-on-signing";
  bool userModeInterim = true;
  bool systemBinariesAlwaysAllowed = true;
  std::string vault = "quarantine-ledger";
  bool fullScanAvailable = true;
  bool scheduledScan = true;
  std::string definitionUrl;
  bool definitionKeyInstalled = false;
  bool behaviourWired = true;
  std::string statement{kCriteriaStatement};
};

// The checklist with the gate connection read once and
// `definitionKeyInstalled` true only when a compiled definition anchor can
// verify signatures. `definition_url` is the build's default definition base.
CapabilityChecklist capability_checklist(std::string_view definition_url);

// respond_to_detection for each path, in the order given.
std::vector<RespondOutcome> remediate_detections(const std::vector<std::string>& paths);

}  // namespace velk::av_criteria

template <>
struct velk::json::RecordShape<velk::av_criteria::CapabilityChecklist> {
  using T = velk::av_criteria::CapabilityChecklist;
  static constexpr std::string_view name = "CapabilityChecklist";
  static constexpr auto fields = std::tuple{field("preExecPolicy", &T::preExecPolicy),
                                            field("kernelDriverLoaded", &T::kernelDriverLoaded),
                                            field("kernelEnforcement", &T::kernelEnforcement),
                                            field("userModeInterim", &T::userModeInterim),
                                            field("systemBinariesAlwaysAllowed", &T::systemBinariesAlwaysAllowed),
                                            field("vault", &T::vault),
                                            field("fullScanAvailable", &T::fullScanAvailable),
                                            field("scheduledScan", &T::scheduledScan),
                                            field("definitionUrl", &T::definitionUrl),
                                            field("definitionKeyInstalled", &T::definitionKeyInstalled),
                                            field("behaviourWired", &T::behaviourWired),
                                            field("statement", &T::statement)};
};
