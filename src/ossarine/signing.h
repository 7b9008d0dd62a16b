// The only use of the stored secret: signing release artefacts. Each use is
// checked against the fixed policy, audited in the evidence ledger, and
// hands the password to the signing script's process through that child's
// environment alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ossarine/ossarine_error.h"
#include "ossarine/vault.h"
#include "velk/base/json/codec.h"

namespace velk::ossarine {

// The signer's variables.
inline constexpr std::string_view kSignerKeyPasswordVariable = "VELK_UPDATER_KEY_PASSWORD";
inline constexpr std::string_view kSignerKeyPathVariable = "VELK_UPDATER_KEY_PATH";
inline constexpr std::string_view kSignerInlineKeyVariable = "VELK_UPDATER_KEY";
inline constexpr std::string_view kSigningScriptName = "ossarine-sign-updater.ps1";
inline constexpr std::uint64_t kSignerDeadlineSecs = 180;

struct SecretUseRequest {
  std::string secret_id;
  std::uint32_t policy_version = 1;
  std::string purpose;            // "updater_signing_password" or "synthetic_test"
  std::string interaction_mode;   // "interactive" or "non_interactive"
  std::string scope;              // "current_user" or "local_machine"
  std::string caller_operation;   // "synthetic_test_operation", "windows_release_updater_sign", "macos_release_updater_sign"
  std::string requested_action;   // "protect", "use" or "delete"
};

// The request of "sign-updater".
SecretUseRequest updater_signing_request();

// The classification that goes with a purpose.
std::string_view classification_of(std::string_view purpose);

// Policy version 1.
bool policy_allows(const SecretUseRequest& request);

struct SecretUseAuditEvent {
  std::string event_id;
  std::string kind;
  std::string secret_id;
  std::string classification;
  std::string purpose;
  std::string caller_operation;
  std::string requested_action;
  std::string interaction_mode;
  std::string provider;
  std::string provider_scope;
  std::string result;
  std::string timestamp;
  std::uint32_t policy_version = 1;
  std::optional<std::string> error_category;
};

enum class AuditKind { Requested, Authorised, Denied, Used, Failed };

// An event of this request ("vosk-" + ms + "-" + a process-wide sequence).
SecretUseAuditEvent make_audit_event(const SecretUseRequest& request, AuditKind kind,
                                     std::optional<std::string> error_category = std::nullopt);

// Appends the event to the evidence ledger as an "ossarine" entry;
// AuditFailure when the append fails.
OStatus append_audit_event(const SecretUseAuditEvent& event);

// True when this process's environment lacks the key-password variable or
// holds it empty.
bool parent_env_clean();

// Where the signing script lies: fixed when the program is built.
struct SignerSetup {
  std::filesystem::path script;
};
SignerSetup default_signer_setup();

// PowerShell's path below the Windows folder the platform gives.
std::string signer_program();

// One child per artefact, in order; the first failure ends the run.
OStatus run_signer(std::string_view secret, const std::string& key_path, const std::vector<std::string>& artefacts,
                   const SignerSetup& setup);

// The audited use; true when the final "used" event was stored.
OResult<bool> use_secret_for_signing(const std::filesystem::path& vault, const SecretUseRequest& request,
                                     const std::string& key_path, const std::vector<std::string>& artefacts,
                                     const SignerSetup& setup);

}  // namespace velk::ossarine

template <>
struct velk::json::RecordShape<velk::ossarine::SecretUseAuditEvent> {
  using R = velk::ossarine::SecretUseAuditEvent;
  static constexpr std::string_view name = "SecretUseAuditEvent";
  static constexpr auto fields = std::tuple{
      field("event_id", &R::event_id), field("kind", &R::kind), field("secret_id", &R::secret_id),
      field("classification", &R::classification), field("purpose", &R::purpose),
      field("caller_operation", &R::caller_operation), field("requested_action", &R::requested_action),
      field("interaction_mode", &R::interaction_mode), field("provider", &R::provider),
      field("provider_scope", &R::provider_scope), field("result", &R::result), field("timestamp", &R::timestamp),
      field("policy_version", &R::policy_version), nullable_field("error_category", &R::error_category)};
};
