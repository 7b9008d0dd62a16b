// The records of threat correlation: what the detectors said about the
// objects on this machine (`CorrelationInput`), and, per object, which
// detector saw what (`CorrelationResult` with its `ContributingSignal` list).
//
// Readers take the parsed command argument, as an object or as an array of
// its fields in declared order: unknown keys are ignored, a repeated key, a
// missing required key, a wrong type or a word outside the two vocabularies
// refuses the whole value. Writers emit every key in
// declared order, an absent optional text as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::correlation {

// Which detector (or host fact) a signal comes from; the first four are the
// scored channels.
enum class SignalKind : std::uint8_t {
  Yara = 0,
  DefenderDetection = 1,
  Persistence = 2,
  Signature = 3,
  GatekeeperHost = 4,
  XprotectHost = 5,
  DefenderHost = 6,
};

// Present: the detector saw the threat sign; absent: it looked and saw
// nothing; unknown: it could not tell.
enum class Presence : std::uint8_t { Present = 0, Absent = 1, Unknown = 2 };

struct PathSignal {
  std::string path;
  std::optional<std::string> sourceId;
  std::string detail;
  bool operator==(const PathSignal&) const = default;
};

struct PersistenceSignal {
  std::string path;
  std::optional<std::string> program;
  std::string label;
  std::optional<std::string> risk;
  std::string detail;
  bool operator==(const PersistenceSignal&) const = default;
};

struct HostSignal {
  SignalKind kind = SignalKind::Yara;
  std::string detail;
  std::optional<std::string> sourceId;
  bool operator==(const HostSignal&) const = default;
};

// The argument of the correlation command. A detector list that is absent
// (not run) differs from an empty one (run, nothing found).
struct CorrelationInput {
  std::optional<std::vector<PathSignal>> yara;
  std::optional<std::vector<PathSignal>> defenderDetections;
  std::optional<std::vector<PersistenceSignal>> persistence;
  std::optional<std::vector<PathSignal>> signatures;
  std::vector<HostSignal> hostContext;
  bool operator==(const CorrelationInput&) const = default;
};

struct ContributingSignal {
  SignalKind kind = SignalKind::Yara;
  Presence presence = Presence::Unknown;
  std::string detail;
  std::optional<std::string> sourceId;
  bool operator==(const ContributingSignal&) const = default;
};

struct CorrelationResult {
  std::string objectKey;
  std::vector<std::string> relatedPaths;
  std::vector<ContributingSignal> signals;
  std::string note;
  bool operator==(const CorrelationResult&) const = default;
};

velk::Result<CorrelationInput> read_correlation_input(const json::Value& v);
velk::Result<CorrelationResult> read_correlation_result(const json::Value& v);

// Compact JSON of a signal list: four keys per object, in declared order.
std::string write_contributing_signals(const std::vector<ContributingSignal>& signals);

}  // namespace velk::correlation

template <>
struct velk::json::EnumWords<velk::correlation::SignalKind> {
  using E = velk::correlation::SignalKind;
  static constexpr std::string_view name = "SignalKind";
  static constexpr std::array words = {
      std::pair{E::Yara, std::string_view{"yara"}},
      std::pair{E::DefenderDetection, std::string_view{"defenderDetection"}},
      std::pair{E::Persistence, std::string_view{"persistence"}},
      std::pair{E::Signature, std::string_view{"signature"}},
      std::pair{E::GatekeeperHost, std::string_view{"gatekeeperHost"}},
      std::pair{E::XprotectHost, std::string_view{"xprotectHost"}},
      std::pair{E::DefenderHost, std::string_view{"defenderHost"}},
  };
};

template <>
struct velk::json::EnumWords<velk::correlation::Presence> {
  using E = velk::correlation::Presence;
  static constexpr std::string_view name = "SignalPresence";
  static constexpr std::array words = {
      std::pair{E::Present, std::string_view{"present"}},
      std::pair{E::Absent, std::string_view{"absent"}},
      std::pair{E::Unknown, std::string_view{"unknown"}},
  };
};

template <>
struct velk::json::RecordShape<velk::correlation::PathSignal> {
  using T = velk::correlation::PathSignal;
  static constexpr std::string_view name = "PathSignal";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("path", &T::path), nullable_field("sourceId", &T::sourceId),
                                            field("detail", &T::detail)};
};

template <>
struct velk::json::RecordShape<velk::correlation::PersistenceSignal> {
  using T = velk::correlation::PersistenceSignal;
  static constexpr std::string_view name = "PersistenceSignal";
  static constexpr bool accepts_array = true;
  static constexpr auto fields =
      std::tuple{field("path", &T::path), nullable_field("program", &T::program), field("label", &T::label),
                 nullable_field("risk", &T::risk), field("detail", &T::detail)};
};

template <>
struct velk::json::RecordShape<velk::correlation::HostSignal> {
  using T = velk::correlation::HostSignal;
  static constexpr std::string_view name = "HostSignal";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("detail", &T::detail),
                                            nullable_field("sourceId", &T::sourceId)};
};

template <>
struct velk::json::RecordShape<velk::correlation::CorrelationInput> {
  using T = velk::correlation::CorrelationInput;
  static constexpr std::string_view name = "CorrelationInput";
  static constexpr bool accepts_array = true;
  static constexpr auto fields =
      std::tuple{nullable_field("yara", &T::yara), nullable_field("defenderDetections", &T::defenderDetections),
                 nullable_field("persistence", &T::persistence), nullable_field("signatures", &T::signatures),
                 field("hostContext", &T::hostContext)};
};

template <>
struct velk::json::RecordShape<velk::correlation::ContributingSignal> {
  using T = velk::correlation::ContributingSignal;
  static constexpr std::string_view name = "ContributingSignal";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("presence", &T::presence),
                                            field("detail", &T::detail), nullable_field("sourceId", &T::sourceId)};
};

template <>
struct velk::json::RecordShape<velk::correlation::CorrelationResult> {
  using T = velk::correlation::CorrelationResult;
  static constexpr std::string_view name = "CorrelationResult";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("objectKey", &T::objectKey), field("relatedPaths", &T::relatedPaths),
                                            field("signals", &T::signals), field("note", &T::note)};
};
