/*
 * Carries out one audited use of the stored secret. use_secret_for_signing records the request,
 * applies the policy and records the authorisation before open_and_sign reads the record, matches
 * it to the request and opens its payload. run_signer then starts PowerShell once per artefact
 * with the password in the child's environment, and the outcome is audited last. The audit events
 * share one process-wide sequence number.
 */
#include "ossarine/signing.h"

#include <atomic>

#include "ossarine/acl.h"
#include "quarantine/evidence_ledger/evidence_ledger.h"
#include "shell/process_runner/program_runner.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/version.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/process_launcher.h"

#ifndef VELK_WINDOW_SHELL_SOURCE_DIR
#error "VELK_WINDOW_SHELL_SOURCE_DIR must name the window shell's source folder"
#endif

namespace velk::ossarine {

namespace {

using K = OssarineError::Kind;
namespace fs = std::filesystem;
namespace pf = velk::platform;

// Keeps event ids apart when several events fall in the same millisecond; the first event of a
// process ends in "-1".
std::atomic<std::uint64_t> g_event_sequence{0};

struct KindWords {
  std::string_view kind;
  std::string_view result;
};

KindWords words_of(AuditKind kind) {
  switch (kind) {
    case AuditKind::Requested:
      return {"secret_use_requested", "requested"};
    case AuditKind::Authorised:
      return {"secret_use_authorised", "authorised"};
    case AuditKind::Denied:
      return {"secret_use_denied", "denied"};
    case AuditKind::Used:
      return {"secret_used", "used"};
    case AuditKind::Failed:
      break;
  }
  return {"secret_use_failed", "failed"};
}

// The script may receive the password only when it is a regular file, not
// a link, that nobody but its owner or the administrators can have written.
bool script_trusted(const fs::path& script) {
  pf::EntryKind kind = pf::EntryKind::Missing;
  if (pf::entry_kind(script, kind) || kind != pf::EntryKind::Regular) return false;
  // The remaining checks use the opened file, not the path, so they all describe one file even if
  // the path is changed after the first look.
  pf::OpenedFile file = pf::open_for_read_nofollow(script);
  if (!file.ok()) return false;
  pf::FileInfo info;
  if (pf::stat_fd(file.fd.get(), info) || !info.regular) return false;
  bool trusted = false;
  // The flag counts only when the ownership query itself succeeded; a failed query refuses the
  // script.
  return !pf::written_only_by_owner_or_admin(file.fd.get(), trusted) && trusted;
}

// Opens the record and runs the signer: steps 4 and 5 of the use.
OStatus open_and_sign(const fs::path& vault, const SecretUseRequest& request, const std::string& key_path,
                      const std::vector<std::string>& artefacts, const SignerSetup& setup) {
  // Each step returns its own error, which use_secret_for_signing then audits by category. The
  // record is read anew on each use.
  if (auto st = ensure_vault_dir(vault); !st) return st;
  auto record = record_path(vault, request.secret_id);
  if (!record) return Err{record.error()};
  auto bytes = read_record_bytes(vault, request.secret_id);
  if (!bytes) return Err{bytes.error()};
  auto envelope = parse_envelope(*bytes);
  if (!envelope) return Err{envelope.error()};
  const std::string_view wanted = classification_of(request.purpose);
  // The envelope must match the request before its payload is opened, so a record kept for another
  // purpose ends as IntegrityFailure without being unprotected.
  if (envelope->secret_id != request.secret_id || envelope->purpose != request.purpose ||
      envelope->classification != wanted) {
    return fail(K::IntegrityFailure);
  }
  const SecretSpec spec{request.secret_id, request.purpose == kPurposeSynthetic,
                        request.scope == kScopeLocalMachine};
  auto secret = open_payload(*envelope, spec, wanted);
  if (!secret) return Err{secret.error()};
  // Only a view is passed on, so the opened secret must stay alive here until the last child has
  // ended.
  return run_signer(secret->view(), key_path, artefacts, setup);
}

}  // namespace

SecretUseRequest updater_signing_request() {
  return SecretUseRequest{std::string(kUpdaterSecretId), 1, std::string(kPurposeUpdater), "non_interactive",
                          std::string(kScopeCurrentUser), "windows_release_updater_sign", "use"};
}

// Any purpose other than the synthetic one counts as operational, including an unknown one.
std::string_view classification_of(std::string_view purpose) {
  return purpose == kPurposeSynthetic ? kClassSynthetic : kClassOperational;
}

// The last condition ties the synthetic purpose to the synthetic operation in both directions. The
// updater request passes because neither side is synthetic (false == false); an updater purpose
// with "synthetic_test_operation" is denied.
bool policy_allows(const SecretUseRequest& r) {
  return r.policy_version == 1 && r.scope == kScopeCurrentUser && r.requested_action == "use" &&
         r.interaction_mode == "non_interactive" &&
         ((r.purpose == kPurposeSynthetic) == (r.caller_operation == "synthetic_test_operation"));
}

SecretUseAuditEvent make_audit_event(const SecretUseRequest& r, AuditKind kind,
                                     std::optional<std::string> error_category) {
  const KindWords words = words_of(kind);
  // The values are matched to SecretUseAuditEvent by position. Most are strings, so a changed
  // field order there would still compile and put values under the wrong names.
  return SecretUseAuditEvent{"vosk-" + std::to_string(unix_now_ms()) + "-" + std::to_string(++g_event_sequence),
                             std::string(words.kind),
                             r.secret_id,
                             std::string(classification_of(r.purpose)),
                             r.purpose,
                             r.caller_operation,
                             r.requested_action,
                             r.interaction_mode,
                             std::string(kProviderDpapi),
                             r.scope,
                             std::string(words.result),
                             record_time_now(),
                             r.policy_version,
                             std::move(error_category)};
}

OStatus append_audit_event(const SecretUseAuditEvent& event) {
  evidence::EvidenceLedgerContent entry;
  entry.at = event.timestamp;
  entry.event = evidence::EvidenceLedgerEvent::Ossarine;
  entry.objectKey = event.secret_id;
  // The whole event is kept as JSON; the id, result, time and error category are also copied into
  // the ledger's own fields. The secret's value is not part of the event.
  entry.evidenceSnapshot = json::encode(event);
  entry.verdict = event.result;
  entry.refusalReason = event.error_category;
  entry.appVersion = std::string(kProductVersion);
  if (!evidence::evidence_ledger_append(std::move(entry))) return fail(K::AuditFailure);
  return {};
}

bool parent_env_clean() {
  const std::optional<std::string> value = env_value(kSignerKeyPasswordVariable);
  // An empty variable counts as clean, as it holds no password.
  return !value || value->empty();
}

SignerSetup default_signer_setup() {
  return SignerSetup{utf8_path(VELK_WINDOW_SHELL_SOURCE_DIR) / "windows" / std::string(kSigningScriptName)};
}

std::string signer_program() {
  return join_windows_path({windows_root(), "System32", "WindowsPowerShell", "v1.0", "powershell.exe"});
}

OStatus run_signer(std::string_view secret, const std::string& key_path, const std::vector<std::string>& artefacts,
                   const SignerSetup& setup) {
  // 1. The script: a trusted file, never a link.
  if (!script_trusted(setup.script)) return fail(K::SignerFailure);
  // 2. PowerShell below the Windows folder the platform gives.
  const std::string root = windows_root();
  const std::string program = signer_program();
  const std::string script = path_utf8(setup.script);
  // 3. and 4. Unicode text, and the program runner's allow-list.
  if (!is_valid_utf8(program) || !is_valid_utf8(script) || !is_valid_utf8(key_path)) return fail(K::SignerFailure);
  if (!windows_allowlist_admits(program, root)) return fail(K::SignerFailure);
  if (!is_valid_utf8(secret)) return fail(K::SignerFailure);
  // An empty list would start no child and still succeed, which is why the command line refuses
  // one beforehand.
  for (const std::string& artefact : artefacts) {
    // 5. and 6. The call, with the password in the child's environment only.
    pf::LaunchRequest request;
    request.program = program;
    // PowerShell gives everything after the script's path to the script, so its own options must
    // come before -File. The password is kept out of the arguments.
    request.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script, "-Artefact", artefact,
                    "-KeyPath",   key_path};
    request.timeout_secs = kSignerDeadlineSecs;
    // The inline key is removed and not set again, so the signing process is given the key by path
    // only.
    request.environment.remove = {std::string(kSignerInlineKeyVariable), std::string(kSignerKeyPasswordVariable)};
    // The password must stay the first entry, because the wipe after the run clears set.front().
    request.environment.set.emplace_back(std::string(kSignerKeyPasswordVariable), std::string(secret));
    request.environment.set.emplace_back(std::string(kSignerKeyPathVariable), key_path);
    // 7. to 10. Started without a window, waited for up to the deadline;
    // its output is not used.
    pf::LaunchOutcome outcome = pf::process_launcher().run(request);
    // Wiped before the outcome is examined, so a failed run clears the password and the captured
    // output as well.
    wipe(request.environment.set.front().second);
    wipe(outcome.stdout_bytes);
    wipe(outcome.stderr_bytes);
    // A failure leaves the later artefacts unstarted, while those before it have already been
    // through the signer.
    if (outcome.start_error || outcome.timed_out || outcome.exit_code != 0) return fail(K::SignerFailure);
  }
  // 11. Nothing may have put the password into our own environment.
  if (!parent_env_clean()) return fail(K::ParentEnvironmentContaminated);
  return {};
}

// The events run Requested, Authorised, Used on success, Requested, Denied on refusal, and
// Requested, Authorised, Failed when opening or signing fails. An error means the use failed; a
// false value means only that the Used event was not stored.
OResult<bool> use_secret_for_signing(const fs::path& vault, const SecretUseRequest& request,
                                     const std::string& key_path, const std::vector<std::string>& artefacts,
                                     const SignerSetup& setup) {
  // 1. Requested (its own failure is not fatal).
  (void)append_audit_event(make_audit_event(request, AuditKind::Requested));
  // 2. The policy.
  if (!policy_allows(request)) {
    (void)append_audit_event(make_audit_event(request, AuditKind::Denied, "policy_denied"));
    // The record has not been read at this point, so a denied request never reaches the secret.
    return fail(K::PolicyDenied);
  }
  // 3. Authorised, which must be stored before the record is touched.
  if (!append_audit_event(make_audit_event(request, AuditKind::Authorised))) return fail(K::AuditFailure);
  // 4. and 5. The record, opened, and the signing run.
  OStatus signed_all = open_and_sign(vault, request, key_path, artefacts, setup);
  if (!signed_all) {
    // 7. Failed, with the error's category.
    (void)append_audit_event(
        make_audit_event(request, AuditKind::Failed, std::string(signed_all.error().category())));
    // The caller gets the signing error even if the Failed event could not be stored.
    return Err{signed_all.error()};
  }
  // 6. Used; its failure only clears the flag.
  return append_audit_event(make_audit_event(request, AuditKind::Used)).ok();
}

}  // namespace velk::ossarine
