// The engine's local activity log: redacted events appended to
// data/telemetry.jsonl under the engine root. Nothing leaves the machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::engine {

struct TelemetryEvent {
  std::string kind;  // "api" or "process"
  std::string text;  // redacted, at most 403 bytes
  std::uint64_t ts = 0;
};

struct TelemetrySink {
  std::filesystem::path file;
};

std::string redact_text(std::string_view text);
TelemetryEvent telemetry_api_event(std::string_view text);
TelemetryEvent telemetry_process_event(std::string_view text);
// Appends the event's line; file errors are ignored.
void telemetry_append(const TelemetrySink& sink, const TelemetryEvent& event);

}  // namespace velk::engine
