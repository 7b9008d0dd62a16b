// The fixed attestation that the OS-boundary protection programme is closed
// for what can ship without privileged components, with what stays open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"

namespace velk::bridge {

struct ProgrammeCloseAttestation {
  std::string programme;
  std::uint32_t phasesClosedThrough = 0;
  bool releaseReady = false;
  std::vector<std::string> honestResiduals;
  bool zeroDilution = true;
  std::string statement;
};

// The same answer on every call and every host; reads nothing.
ProgrammeCloseAttestation programme_close_attestation();

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::ProgrammeCloseAttestation> {
  using T = velk::bridge::ProgrammeCloseAttestation;
  static constexpr std::string_view name = "ProgrammeCloseAttestation";
  static constexpr auto fields = std::tuple{field("programme", &T::programme),
                                            field("phasesClosedThrough", &T::phasesClosedThrough),
                                            field("releaseReady", &T::releaseReady),
                                            field("honestResiduals", &T::honestResiduals),
                                            field("zeroDilution", &T::zeroDilution),
                                            field("statement", &T::statement)};
};
