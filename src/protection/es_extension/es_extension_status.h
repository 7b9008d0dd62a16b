// The status of the endpoint-security system extension, as the extension
// records it in a small JSON file: whether it has its entitlement, is
// loaded and is subscribed to execution-authorisation events, with an
// honest statement. Nothing here starts or contacts the extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velk/base/json/codec.h"

namespace velk::protection {

inline constexpr std::string_view kEsNotLoadedStatement =
    "macOS Endpoint Security System Extension not loaded \u2014 ES_EVENT_TYPE_AUTH_EXEC unavailable; cannot "
    "es_respond_auth_result";
inline constexpr std::string_view kEsUnreadableStatement =
    "es-extension-status.json unreadable \u2014 treating AUTH_EXEC as absent";
inline constexpr std::string_view kEsPartialStatement =
    "macOS Endpoint Security System Extension present but not fully subscribed \u2014 AUTH_EXEC unavailable";

// The file the extension writes: an object with these keys (each at most
// once) or an array of exactly these four values in order.
struct ExtensionStatusFile {
  bool entitlementPresent = false;
  bool systemExtensionLoaded = false;
  bool authExecSubscribed = false;
  std::optional<std::string> statement;
};

struct ExtensionStatus {
  bool entitlementPresent = false;
  bool systemExtensionLoaded = false;
  bool authExecSubscribed = false;
  std::string statement;
  bool operator==(const ExtensionStatus&) const = default;
};

// The extension's bundle identifier, fixed when the program is built.
std::string_view es_extension_bundle_id();

// The developer team identifier of the extension's entitlement, fixed when
// the program is built.
std::string_view es_developer_team_id();

// Reads the status file afresh: VELK_ES_STATUS_PATH when set and not blank;
// else "es-extension-status.json" in VELK_RESIDENT_RUNTIME when that is set
// and not blank; else "velk-es-extension-status.json" in the temporary
// folder, read only when it belongs to this user or the administrator and
// no one else may write it. Never fails.
ExtensionStatus es_extension_status();

}  // namespace velk::protection

template <>
struct velk::json::RecordShape<velk::protection::ExtensionStatusFile> {
  using T = velk::protection::ExtensionStatusFile;
  static constexpr std::string_view name = "ExtensionStatusFile";
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::tuple{
      default_field("entitlementPresent", &T::entitlementPresent),
      default_field("systemExtensionLoaded", &T::systemExtensionLoaded),
      default_field("authExecSubscribed", &T::authExecSubscribed), nullable_field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::protection::ExtensionStatus> {
  using T = velk::protection::ExtensionStatus;
  static constexpr std::string_view name = "ExtensionStatus";
  static constexpr auto fields = std::tuple{
      field("entitlementPresent", &T::entitlementPresent), field("systemExtensionLoaded", &T::systemExtensionLoaded),
      field("authExecSubscribed", &T::authExecSubscribed), field("statement", &T::statement)};
};
