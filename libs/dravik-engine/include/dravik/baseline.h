// The signed baseline: its records, the envelope of "baseline.json", the
// reader that verifies it and the atomic writer that signs it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::dravik {

inline constexpr const char* kBaselineFileName = "baseline.json";
inline constexpr const char* kBaselineFormat = "dravik-baseline";
inline constexpr std::uint32_t kBaselineVersion = 1;

struct ModuleInfo {
  std::uint64_t size = 0;
  std::string checksum;
  bool operator==(const ModuleInfo&) const = default;
};

struct HandlePolicy {
  std::set<std::string> allowed_sensitive;
  bool operator==(const HandlePolicy&) const = default;
};

struct ProcessBaseline {
  std::string name;
  std::string image_path;
  std::string image_hash;
  std::set<std::string> allowed_parents;
  std::set<std::string> memory_regions;
  HandlePolicy handle_policy;
  bool operator==(const ProcessBaseline&) const = default;
};

// The baseline payload. Maps and sets keep their keys in byte order.
struct ImmutableStateConfig {
  std::uint32_t format_version = kBaselineVersion;
  std::uint64_t generation = 0;
  std::uint64_t captured_unix = 0;
  std::string probe;
  std::map<std::string, ProcessBaseline> processes;
  std::map<std::string, ModuleInfo> kernel_modules;
  std::map<std::string, std::string> critical_files;  // path -> SHA-256 hex
  double equilibrium_score = 0;
  bool operator==(const ImmutableStateConfig&) const = default;
};

// The content of "baseline.json".
struct Envelope {
  std::string format;
  std::uint32_t version = 0;
  std::uint64_t generation = 0;
  std::string key_id;
  std::string payload;
  std::string signature;
  bool operator==(const Envelope&) const = default;
};

// The failures of the baseline and key files; text() is what callers print.
struct BaselineError {
  enum class Kind { Io, Malformed, BadSignature, UnsupportedVersion };
  Kind kind = Kind::Io;
  std::string detail;             // Io and Malformed
  std::uint32_t version = 0;      // UnsupportedVersion

  static BaselineError io(std::string detail) { return {Kind::Io, std::move(detail), 0}; }
  static BaselineError malformed(std::string detail) { return {Kind::Malformed, std::move(detail), 0}; }
  static BaselineError bad_signature() { return {Kind::BadSignature, {}, 0}; }
  static BaselineError unsupported_version(std::uint32_t v) { return {Kind::UnsupportedVersion, {}, v}; }
  std::string text() const;
  bool operator==(const BaselineError&) const = default;
};

template <class T>
using BaselineResult = Result<T, BaselineError>;

struct SigningKey;
using PublicKey = std::array<std::uint8_t, 32>;

// Reads, verifies and decodes the baseline file at `path` with the trusted
// key, checking in this order: the read (Io), the envelope (Malformed), its
// format word, the signature's form, the signature (BadSignature), the
// payload (Malformed), the two versions (UnsupportedVersion) and the
// generations (Malformed "generation mismatch").
BaselineResult<ImmutableStateConfig> load_signed_baseline(const std::filesystem::path& path,
                                                          const PublicKey& trusted);

// The same checks over the file's text (for callers that already hold it).
BaselineResult<ImmutableStateConfig> signed_baseline_from_text(std::string_view text, const PublicKey& trusted);

// Signs the record's compact JSON and writes the indented envelope to `path`
// through "<stem>.tmp" moved over it.
BaselineResult<void> write_signed_baseline(const std::filesystem::path& path, const ImmutableStateConfig& config,
                                           const SigningKey& key);

// The payload text and the envelope text, as the writer makes them.
std::string baseline_payload_json(const ImmutableStateConfig& config);
std::string envelope_json(const Envelope& envelope);

}  // namespace velk::dravik

template <>
struct velk::json::RecordShape<velk::dravik::ModuleInfo> {
  using R = velk::dravik::ModuleInfo;
  static constexpr std::string_view name = "ModuleInfo";
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::tuple{field("size", &R::size), field("checksum", &R::checksum)};
};

template <>
struct velk::json::RecordShape<velk::dravik::HandlePolicy> {
  using R = velk::dravik::HandlePolicy;
  static constexpr std::string_view name = "HandlePolicy";
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::tuple{field("allowed_sensitive", &R::allowed_sensitive)};
};

template <>
struct velk::json::RecordShape<velk::dravik::ProcessBaseline> {
  using R = velk::dravik::ProcessBaseline;
  static constexpr std::string_view name = "ProcessBaseline";
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields =
      std::tuple{field("name", &R::name),
                 field("image_path", &R::image_path),
                 field("image_hash", &R::image_hash),
                 field("allowed_parents", &R::allowed_parents),
                 field("memory_regions", &R::memory_regions),
                 field("handle_policy", &R::handle_policy)};
};

template <>
struct velk::json::RecordShape<velk::dravik::ImmutableStateConfig> {
  using R = velk::dravik::ImmutableStateConfig;
  static constexpr std::string_view name = "ImmutableStateConfig";
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields =
      std::tuple{field("format_version", &R::format_version),
                 field("generation", &R::generation),
                 field("captured_unix", &R::captured_unix),
                 field("probe", &R::probe),
                 field("processes", &R::processes),
                 field("kernel_modules", &R::kernel_modules),
                 field("critical_files", &R::critical_files),
                 field("equilibrium_score", &R::equilibrium_score)};
};

template <>
struct velk::json::RecordShape<velk::dravik::Envelope> {
  using R = velk::dravik::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::tuple{field("format", &R::format),   field("version", &R::version),
                                            field("generation", &R::generation), field("key_id", &R::key_id),
                                            field("payload", &R::payload), field("signature", &R::signature)};
};
