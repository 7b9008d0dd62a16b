#pragma once
// Where the definition pipeline stands: one snapshot of the bridge state
// (live generation, applies, rejects, whether sync is configured), the
// transport's view of it, and whether a sync would be due at given times.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::bridge {

inline constexpr std::string_view kPipelineStatement =
    "Ed25519-verified envelopes only; unsigned/downgrade refused; MUST-4 sync unset by default.";
inline constexpr std::string_view kTransportOnStatement =
    "Definition sync is on. A pack is accepted only when a compiled definition anchor verifies it.";
inline constexpr std::string_view kTransportOffStatement =
    "Compiled definition anchors are installed. The bridge fetches after configure_definition_sync, and only "
    "those anchors are accepted.";
// A build whose compiled anchors are unset (all zero) or unusable can accept
// no definition set: the statement is the fetch's own text for that.
inline constexpr std::string_view kTransportNoAnchorStatement = "definition trust key is not compiled in";
inline constexpr std::string_view kScheduleDetail =
    "Ed25519 trust key installed. A due sync verifies the envelope before any rule is applied.";

struct DefinitionPipelineStatus {
  std::uint64_t liveGeneration = 0;
  std::uint64_t applies = 0;
  std::uint64_t rejects = 0;
  bool syncConfigured = false;
  bool unsignedRefused = true;
  std::string statement{kPipelineStatement};
};

struct DefinitionTransportStatus {
  bool syncConfigured = false;
  bool httpTransport = true;
  bool defaultOutbound = false;
  std::string statement;
};

struct DefinitionScheduleStatus {
  std::string url;
  bool keyInstalled = true;
  bool due = false;
  std::uint64_t intervalSecs = 0;
  std::string detail;
};

Result<DefinitionPipelineStatus> definition_pipeline_snapshot();
Result<DefinitionTransportStatus> definition_transport_status();
// Reads no file and takes no lock.
DefinitionScheduleStatus definition_schedule_status(std::optional<std::uint64_t> lastUnix, std::uint64_t nowUnix);

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::DefinitionPipelineStatus> {
  using T = velk::bridge::DefinitionPipelineStatus;
  static constexpr std::string_view name = "DefinitionPipelineStatus";
  static constexpr auto fields = std::tuple{
      field("liveGeneration", &T::liveGeneration), field("applies", &T::applies),
      field("rejects", &T::rejects),               field("syncConfigured", &T::syncConfigured),
      field("unsignedRefused", &T::unsignedRefused), field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::bridge::DefinitionTransportStatus> {
  using T = velk::bridge::DefinitionTransportStatus;
  static constexpr std::string_view name = "DefinitionTransportStatus";
  static constexpr auto fields =
      std::tuple{field("syncConfigured", &T::syncConfigured), field("httpTransport", &T::httpTransport),
                 field("defaultOutbound", &T::defaultOutbound), field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::bridge::DefinitionScheduleStatus> {
  using T = velk::bridge::DefinitionScheduleStatus;
  static constexpr std::string_view name = "DefinitionScheduleStatus";
  static constexpr auto fields =
      std::tuple{field("url", &T::url), field("keyInstalled", &T::keyInstalled), field("due", &T::due),
                 field("intervalSecs", &T::intervalSecs), field("detail", &T::detail)};
};
