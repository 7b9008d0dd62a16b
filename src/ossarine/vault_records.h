// The vault record: the clear envelope kept in the file and the inner record
// that data protection seals inside it. Every record is read strictly: each
// key required, an unknown or repeated key refused, one JSON value only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "velk/base/json/codec.h"

namespace velk::ossarine {

// These texts are stored in the records and compared exactly, so changing one makes records
// already written fail the checks in parse_envelope or open_payload.
inline constexpr std::string_view kProviderDpapi = "windows-dpapi";
inline constexpr std::string_view kBindingDpapi = "dpapi-inner-v1";
inline constexpr std::string_view kProviderKeychain = "macos-keychain";
inline constexpr std::string_view kBindingKeychain = "keychain-inner-v1";
inline constexpr std::string_view kScopeCurrentUser = "current_user";
inline constexpr std::string_view kScopeLocalMachine = "local_machine";
inline constexpr std::string_view kPurposeUpdater = "updater_signing_password";
inline constexpr std::string_view kPurposeSynthetic = "synthetic_test";
inline constexpr std::string_view kClassOperational = "operational";
inline constexpr std::string_view kClassSynthetic = "synthetic";

// Has no members, and unknown keys are refused, so the only JSON accepted for it is an empty
// object.
struct ProviderMetadataV1 {
  bool operator==(const ProviderMetadataV1&) const = default;
};

struct IntegrityMetadataV1 {
  std::string binding;
  bool operator==(const IntegrityMetadataV1&) const = default;
};

// Everything but protected_payload can be read without unsealing. build_record fills this struct
// by position, and nearly all members are strings, so swapping two of them would still compile and
// put values under the wrong keys.
struct EnvelopeV1 {
  std::uint32_t schema_version = 1;
  std::string secret_id;
  std::string provider;
  std::string provider_scope;
  std::string purpose;
  std::string classification;
  std::string created_at;
  std::string updated_at;
  ProviderMetadataV1 provider_metadata;
  IntegrityMetadataV1 integrity_metadata;
  std::string protected_payload;
  bool operator==(const EnvelopeV1&) const = default;
};

// Holds its own copies of the id, purpose and classification, which open_payload compares with the
// envelope and with the request. It is also filled by position.
struct InnerV1 {
  std::uint32_t schema_version = 1;
  std::string secret_id;
  std::string purpose;
  std::string classification;
  std::string secret;  // Base64 of the secret's bytes
  bool operator==(const InnerV1&) const = default;
};

// The caller's view of the secret.
struct SecretSpec {
  std::string secret_id;
  // Changes the purpose only; build_record writes the operational classification either way.
  bool synthetic = false;      // purpose "synthetic_test"; else "updater_signing_password"
  // When set, build_record and open_payload both end in UnsupportedScope.
  bool local_machine = false;  // scope "local_machine"; else "current_user"
  // The view points at a constant, so it stays valid after the SecretSpec is gone.
  std::string_view purpose() const { return synthetic ? kPurposeSynthetic : kPurposeUpdater; }
};

}  // namespace velk::ossarine

template <>
struct velk::json::RecordShape<velk::ossarine::ProviderMetadataV1> {
  static constexpr std::string_view name = "ProviderMetadataV1";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{};
};

template <>
struct velk::json::RecordShape<velk::ossarine::IntegrityMetadataV1> {
  using R = velk::ossarine::IntegrityMetadataV1;
  static constexpr std::string_view name = "IntegrityMetadataV1";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{field("binding", &R::binding)};
};

// These keys are the file format. As each one is required and unknown ones are refused, adding,
// renaming or removing a key makes existing records unreadable.
template <>
struct velk::json::RecordShape<velk::ossarine::EnvelopeV1> {
  using R = velk::ossarine::EnvelopeV1;
  static constexpr std::string_view name = "EnvelopeV1";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("schema_version", &R::schema_version), field("secret_id", &R::secret_id),
      field("provider", &R::provider), field("provider_scope", &R::provider_scope),
      field("purpose", &R::purpose), field("classification", &R::classification),
      field("created_at", &R::created_at), field("updated_at", &R::updated_at),
      field("provider_metadata", &R::provider_metadata), field("integrity_metadata", &R::integrity_metadata),
      field("protected_payload", &R::protected_payload)};
};

// The keys count toward kMaxInnerBytes along with the secret, so a longer or an added key lowers
// the longest secret that fits, and kLongestUpdaterSecret has to follow.
template <>
struct velk::json::RecordShape<velk::ossarine::InnerV1> {
  using R = velk::ossarine::InnerV1;
  static constexpr std::string_view name = "InnerV1";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::tuple{field("schema_version", &R::schema_version), field("secret_id", &R::secret_id),
                 field("purpose", &R::purpose), field("classification", &R::classification),
                 field("secret", &R::secret)};
};
