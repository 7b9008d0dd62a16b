// Small pieces shared by the gate, the run and the discovery commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "assurance/case_model/device_case.h"
#include "assurance/case_model/passport_event.h"

namespace velk::assurance::preservation_detail {

// How long one walk (discovery: each folder; estimate and run: all sources) may take.
inline constexpr auto kWalkDeadline = std::chrono::seconds(45);

// A path as the texts and records show it (lossy UTF-8).
std::string display(const std::filesystem::path& p);

// A count as an unsigned 32-bit record value, held at its largest.
std::uint32_t count32(std::size_t n);

// True when the path guard or the preservation skip lists refuse the path.
bool refused_by_policy(const std::filesystem::path& p);

// A passport event of the case, with its event id already taken.
PassportEvent numbered_case_event(const DeviceCase& c, std::string at, std::string kind, std::string summary,
                                  std::string detail, std::string operator_name);

}  // namespace velk::assurance::preservation_detail
