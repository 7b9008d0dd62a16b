// How often desktop applications crashed in the last 30 days: the
// "Application Error" events (id 1000 of the Application log) grouped by
// the faulting application. Nothing is counted that was not read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/value.h"
#include "velk/base/result.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::diagnostics {

struct CrashOffender {
  std::string name;
  std::uint32_t count = 0;
  std::string lastSeen;
  bool operator==(const CrashOffender&) const = default;
};

struct CrashSummary {
  std::uint32_t windowDays = 30;
  std::uint32_t totalCrashes = 0;
  std::uint32_t kernelPanics = 0;
  std::uint32_t appCrashes = 0;
  std::vector<CrashOffender> topOffenders;
  std::string plainEnglish;
  bool operator==(const CrashSummary&) const = default;
};

extern const std::string_view kCrashEventScript;

// Runs the event script (45 s) and summarises its rows. Blocking.
CrashSummary app_crash_events();

// The summary of the script's answer (a runner failure as the error).
CrashSummary crash_summary_from(const Result<json::Value>& answer);

// The answer when the worker gave no result.
CrashSummary failed_crash_summary();

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable crash_summary_scripts();

}  // namespace velk::diagnostics

template <>
struct velk::json::RecordShape<velk::diagnostics::CrashOffender> {
  static constexpr std::string_view name = "CrashOffender";
  using T = velk::diagnostics::CrashOffender;
  static constexpr auto fields =
      std::tuple{field("name", &T::name), field("count", &T::count), field("lastSeen", &T::lastSeen)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::CrashSummary> {
  static constexpr std::string_view name = "CrashSummary";
  using T = velk::diagnostics::CrashSummary;
  static constexpr auto fields = std::tuple{
      field("windowDays", &T::windowDays),     field("totalCrashes", &T::totalCrashes),
      field("kernelPanics", &T::kernelPanics), field("appCrashes", &T::appCrashes),
      field("topOffenders", &T::topOffenders), field("plainEnglish", &T::plainEnglish)};
};
