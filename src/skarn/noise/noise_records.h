// The records of the decoy layer: one decoy (NoiseObject) with its kind
// (NoiseKind), an active decoy as the engine keeps it and the marker file
// lists it (Row), what a kind hands back from a plant (PlantedDecoy), a
// connection accepted by a loopback decoy (EndpointHit) and the state of
// one kind as the status file reports it (NoiseKindStatus).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "velk/base/json/codec.h"

namespace velk::skarn::noise {

// The kinds by their tag (the variant's position in NoiseKind).
enum class NoiseKindTag : std::uint8_t { RegistryKey = 0, TempFile = 1, FakeRoute = 2, SharedMemory = 3, EnvVar = 4, LocalEndpoint = 5 };

inline constexpr std::size_t kNoiseKindCount = 6;

struct RegistryKeyDecoy {
  bool operator==(const RegistryKeyDecoy&) const = default;
};
struct TempFileDecoy {
  std::string canary;
  bool operator==(const TempFileDecoy&) const = default;
};
struct FakeRouteDecoy {
  std::string cidr;
  bool operator==(const FakeRouteDecoy&) const = default;
};
struct SharedMemoryDecoy {
  std::string name;  // "psm_" + the decoy id
  std::string canary;
  bool operator==(const SharedMemoryDecoy&) const = default;
};
struct EnvVarDecoy {
  bool operator==(const EnvVarDecoy&) const = default;
};
struct LocalEndpointDecoy {
  std::uint16_t port = 0;
  bool operator==(const LocalEndpointDecoy&) const = default;
};

// Externally tagged: "RegistryKey", {"TempFile":{"canary":…}}, …
struct NoiseKind : std::variant<RegistryKeyDecoy, TempFileDecoy, FakeRouteDecoy, SharedMemoryDecoy, EnvVarDecoy,
                                LocalEndpointDecoy> {
  using variant::variant;
  NoiseKindTag tag() const { return static_cast<NoiseKindTag>(index()); }
};

// The words of the status file: "registry_key", "temp_file", "fake_route",
// "shared_memory", "env_var", "local_endpoint".
std::string_view kind_word(NoiseKindTag tag);

// A lifetime, written as {"secs": …, "nanos": …}.
struct NoiseTtl {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const NoiseTtl&) const = default;
  // secs × 1000 + nanos ÷ 1 000 000, saturating.
  std::uint64_t millis() const;
};

struct NoiseObject {
  std::string id;  // 12 lower-case hex digits
  NoiseKind kind;
  std::uint64_t created = 0;  // Unix ms of the plant
  NoiseTtl ttl;
  std::optional<std::uint32_t> target_pid;  // always absent for the engine's decoys
  std::string canary_token;                 // 64 lower-case hex digits
};

struct Row {
  NoiseObject object;
  std::string locator;  // file path, registry key or "127.0.0.1:" + port
  std::uint64_t bytes = 0;
  std::vector<std::string> keys;  // match keys, normalize_slashes form
  std::string sha256;             // of the file content; "" for other kinds
};

struct PlantedDecoy {
  std::string locator;
  std::vector<std::string> keys;
  std::string sha256;
  NoiseKind kind;
  std::uint64_t bytes = 0;
};

struct EndpointHit {
  std::string noise_id;
  std::uint64_t at_ms = 0;
  std::uint32_t pid = 0;  // always 0: the listener does not know the peer's process
  std::uint16_t peer_port = 0;
};

struct NoiseKindStatus {
  std::string kind;
  std::uint64_t active = 0;
  std::string support;  // "real" or "stub"
  std::string note;
};

}  // namespace velk::skarn::noise

namespace velk::json {

template <>
struct RecordShape<skarn::noise::TempFileDecoy> {
  static constexpr std::string_view name = "TempFile";
  static constexpr auto fields = std::tuple{field("canary", &skarn::noise::TempFileDecoy::canary)};
};
template <>
struct RecordShape<skarn::noise::FakeRouteDecoy> {
  static constexpr std::string_view name = "FakeRoute";
  static constexpr auto fields = std::tuple{field("cidr", &skarn::noise::FakeRouteDecoy::cidr)};
};
template <>
struct RecordShape<skarn::noise::SharedMemoryDecoy> {
  static constexpr std::string_view name = "SharedMemory";
  static constexpr auto fields = std::tuple{field("name", &skarn::noise::SharedMemoryDecoy::name),
                                            field("canary", &skarn::noise::SharedMemoryDecoy::canary)};
};
template <>
struct RecordShape<skarn::noise::LocalEndpointDecoy> {
  static constexpr std::string_view name = "LocalEndpoint";
  static constexpr auto fields = std::tuple{field("port", &skarn::noise::LocalEndpointDecoy::port)};
};
template <>
struct VariantShape<skarn::noise::NoiseKind> {
  static constexpr std::string_view name = "NoiseKind";
  static constexpr std::array<std::string_view, 6> words = {"RegistryKey", "TempFile",  "FakeRoute",
                                                            "SharedMemory", "EnvVar", "LocalEndpoint"};
};
template <>
struct RecordShape<skarn::noise::NoiseTtl> {
  static constexpr std::string_view name = "Duration";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{field("secs", &skarn::noise::NoiseTtl::secs),
                                            field("nanos", &skarn::noise::NoiseTtl::nanos)};
};
// Unknown keys are ignored; a missing target_pid reads as null.
template <>
struct RecordShape<skarn::noise::NoiseObject> {
  static constexpr std::string_view name = "NoiseObject";
  static constexpr auto fields = std::tuple{
      field("id", &skarn::noise::NoiseObject::id), field("kind", &skarn::noise::NoiseObject::kind),
      field("created", &skarn::noise::NoiseObject::created), field("ttl", &skarn::noise::NoiseObject::ttl),
      nullable_field("target_pid", &skarn::noise::NoiseObject::target_pid),
      field("canary_token", &skarn::noise::NoiseObject::canary_token)};
};
template <>
struct RecordShape<skarn::noise::Row> {
  static constexpr std::string_view name = "Row";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("object", &skarn::noise::Row::object), field("locator", &skarn::noise::Row::locator),
      field("bytes", &skarn::noise::Row::bytes), field("keys", &skarn::noise::Row::keys),
      field("sha256", &skarn::noise::Row::sha256)};
};
template <>
struct RecordShape<skarn::noise::NoiseKindStatus> {
  static constexpr std::string_view name = "NoiseKindStatus";
  static constexpr auto fields = std::tuple{
      field("kind", &skarn::noise::NoiseKindStatus::kind), field("active", &skarn::noise::NoiseKindStatus::active),
      field("support", &skarn::noise::NoiseKindStatus::support),
      field("note", &skarn::noise::NoiseKindStatus::note)};
};

}  // namespace velk::json
