/*
 * Runs the vault's console commands: ossarine_main matches the first argument and calls enrol,
 * status or sign. An enrolment takes the secret twice with echo off, writes it through enrol_write
 * and checks the stored record against it before PASS is printed. Signing checks its arguments and
 * paths first, then leaves the policy, the audit and the opening of the record to
 * use_secret_for_signing. Exit code 0 means success or a status answer, 1 a failed write or
 * signing request, and 2 wrong usage or an enrolment stopped before its write.
 */
#include "ossarine/cli.h"

#include <algorithm>
#include <optional>

#include "ossarine/acl.h"
#include "ossarine/vault.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/platform/console_input.h"
#include "velk/platform/file_ops.h"

namespace velk::ossarine {

namespace {

using K = OssarineError::Kind;
namespace fs = std::filesystem;
namespace pf = velk::platform;

// Room for one more byte than the longest secret the vault takes, so that a
// longer entry is refused by its size rather than cut.
constexpr std::size_t kHiddenLineBytes = kMaxSecretBytes + 1;

// Both flags are false, neither synthetic nor machine-wide. open_and_sign builds the same spec
// from updater_signing_request, and the two must stay in step for an enrolled record to open when
// signing.
SecretSpec updater_spec() { return SecretSpec{std::string(kUpdaterSecretId), false, false}; }

OResult<EnvelopeV1> status_read() {
  auto dir = vault_dir();
  if (!dir) return Err{dir.error()};
  return load_record(*dir, kUpdaterSecretId);
}

// A record that fails to load gets the same answer as a missing one, and the exit code is 0 either
// way, so a caller must read the ENROLLED line.
int status(std::ostream& out) {
  auto record = status_read();
  if (!record) {
    out << "ENROLLED=NO\n";
    return 0;
  }
  out << "ENROLLED=YES\n"
      << "SECRET_ID=" << record->secret_id << "\n"
      << "PURPOSE=" << record->purpose << "\n"
      << "CLASSIFICATION=" << record->classification << "\n"
      << "PROVIDER=" << record->provider << "\n"
      << "PROVIDER_SCOPE=" << record->provider_scope << "\n";
  return 0;
}

// One hidden entry: the line without its trailing CR and LF characters;
// nothing when it cannot be read, is not UTF-8 or is empty.
std::optional<SecretText> read_hidden_entry(std::ostream& err, std::string_view prompt) {
  // The prompt is written once echo is off, so that nothing typed at once is echoed.
  std::optional<std::string> line =
      pf::console_input().read_hidden_line(kHiddenLineBytes, [&] { err << prompt << std::flush; });
  if (!line) return std::nullopt;
  SecretText entry(std::move(*line));
  // Moving a short string can copy its characters and leave them behind, so the source is wiped
  // too.
  wipe(*line);
  std::string& bytes = entry.buffer();
  if (!is_valid_utf8(bytes)) return std::nullopt;
  while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.back() = '\0', bytes.pop_back();
  // By now "abc\r\n" has become "abc", while a bare "\r\n" has become empty and counts as no
  // entry.
  if (bytes.empty()) return std::nullopt;
  return entry;
}

// Steps 6 to 8 of an enrolment: the write and its verification.
OResult<bool> enrol_write(std::string_view secret, bool replace_confirmed) {
  auto dir = vault_dir();
  if (!dir) return Err{dir.error()};
  const SecretSpec spec = updater_spec();
  auto exists = record_exists(*dir, spec.secret_id);
  if (!exists) return Err{exists.error()};
  bool replaced = false;
  // A confirmed replacement that finds no record takes the else branch and is reported as CREATED.
  if (*exists) {
    // Reached when a record exists although status_read gave none to enrol, for instance because
    // it did not load or was written while the user was typing.
    if (!replace_confirmed) return fail(K::RecordAlreadyExists);
    if (auto st = replace_record(*dir, spec, secret); !st) return Err{st.error()};
    replaced = true;
  } else {
    if (auto st = ensure_vault_dir(*dir); !st) return Err{st.error()};
    // Asked again once the folder is ready, so that a record written since the first check is
    // refused.
    auto again = record_exists(*dir, spec.secret_id);
    if (!again) return Err{again.error()};
    if (*again) return fail(K::RecordAlreadyExists);
    const std::string now = record_time_now();
    if (auto st = store_envelope(*dir, spec, secret, now, now, false); !st) return Err{st.error()};
  }
  // From here a new and a replaced record go through the same checks: folder, presence, access,
  // then content.
  if (auto st = ensure_vault_dir(*dir); !st) return Err{st.error()};
  auto path = record_path(*dir, spec.secret_id);
  if (!path) return Err{path.error()};
  auto present = record_exists(*dir, spec.secret_id);
  if (!present) return Err{present.error()};
  if (!*present) return fail(K::RecordNotFound);
  if (auto st = verify_owner_only_acl(*dir); !st) return Err{st.error()};
  if (auto st = verify_owner_only_acl(*path); !st) return Err{st.error()};
  auto bytes = read_record_bytes(*dir, spec.secret_id);
  if (!bytes) return Err{bytes.error()};
  auto same = verify_enrolled_secret(*bytes, spec, secret);
  if (!same) return Err{same.error()};
  // An error means the check could not be completed; a false result means it ran and the stored
  // secret differs from the one entered.
  if (!*same) return fail(K::IntegrityFailure);
  return replaced;
}

// Needs the command itself in args, because the search for --replace starts at the second entry;
// ossarine_main calls this only after matching args.front().
int enrol(const std::vector<std::string>& args, std::ostream& err) {
  // 1.
  const bool replace = std::find(args.begin() + 1, args.end(), "--replace") != args.end();
  bool confirmed = false;
  if (!replace) {
    // 2.
    if (status_read()) {
      err << "ENROLLED=YES REPLACE_REQUIRED=YES (pass --replace and confirm REPLACE)\n";
      return 2;
    }
  } else {
    // 3.
    (void)status_read();
    err << "Type REPLACE to confirm overwrite: " << std::flush;
    std::optional<std::string> line = pf::console_input().read_line(pf::kMaxConsoleLineBytes);
    if (!line || !is_valid_utf8(*line)) return 2;
    // Surrounding white space is dropped but case counts: " REPLACE " confirms, "replace" aborts.
    if (trim_unicode_white_space(*line) != "REPLACE") {
      err << "ENROL=ABORTED\n";
      return 2;
    }
    confirmed = true;
  }
  // 4.
  std::optional<SecretText> first = read_hidden_entry(err, "Updater signing credential (hidden): ");
  if (!first) return 2;
  std::optional<SecretText> second = read_hidden_entry(err, "Confirm (hidden): ");
  if (!second) return 2;
  // 5.
  if (!same_secret(first->view(), second->view())) {
    err << "ENROL=FAIL (entries did not match)\n";
    return 2;
  }
  // 6. to 9.
  auto written = enrol_write(first->view(), confirmed);
  if (!written) {
    err << "ENROL=FAIL category=" << written.error().message() << "\n";
    return 1;
  }
  err << (*written ? "ENROL=PASS OUTCOME=REPLACED PLAINTEXT_PRINTED=NO\n"
                   : "ENROL=PASS OUTCOME=CREATED PLAINTEXT_PRINTED=NO\n");
  return 0;
}

// stat_path's result tests true on failure, so info is read only after a successful call; a
// missing path or a folder gives false.
bool names_a_file(const std::string& path) {
  pf::FileInfo info;
  return !pf::stat_path(utf8_path(path), info) && info.regular;
}

int sign(const std::vector<std::string>& args, std::ostream& err, const SignerSetup& setup) {
  std::optional<std::string> key_path;
  std::vector<std::string> artefacts;
  if (args.size() < 2) {
    err << kOssarineUsage;
    return 2;
  }
  // Flags and values are taken in pairs, so with "--key-path k --artefact a" the flags are at 1
  // and 3. Only a flag in last place can lack its value.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    const bool has_value = i + 1 < args.size();
    if (flag == "--key-path") {
      // The last --key-path wins, and one without a value clears an earlier path, which leads to
      // the usage text below.
      key_path = has_value ? std::optional<std::string>(args[i + 1]) : std::nullopt;
    } else if (flag == "--artefact") {
      if (has_value) artefacts.push_back(args[i + 1]);
    } else {
      err << kOssarineUsage;
      return 2;
    }
  }
  if (!key_path) {
    err << kOssarineUsage;
    return 2;
  }
  auto run = [&]() -> OResult<bool> {
    // 1. to 5.
    auto dir = vault_dir();
    if (!dir) return Err{dir.error()};
    if (!parent_env_clean()) return fail(K::ParentEnvironmentContaminated);
    // Unlike a missing key path, an empty artefact list is reported as a FAIL line with exit code
    // 1.
    if (artefacts.empty()) return fail(K::InvalidArgument);
    if (!names_a_file(*key_path) || !is_valid_utf8(*key_path)) return fail(K::InvalidArgument);
    // All artefacts are checked before the first is signed, so a wrong path late in the list does
    // not leave earlier ones already signed.
    for (const std::string& artefact : artefacts) {
      if (!names_a_file(artefact) || !is_valid_utf8(artefact)) return fail(K::InvalidArgument);
    }
    // 6. and 7.
    return use_secret_for_signing(*dir, updater_signing_request(), *key_path, artefacts, setup);
  };
  auto used = run();
  if (!used) {
    err << "SIGN=FAIL category=" << used.error().message() << "\n";
    return 1;
  }
  // A false flag means the artefacts were signed but the final audit event was not stored; that
  // still counts as PASS. The clean environment can be stated as fixed text because run_signer
  // ends in an error otherwise.
  err << "SIGN=PASS USED_AUDIT_RECORDED=" << (*used ? "true" : "false") << " PARENT_ENV_CLEAN=YES\n";
  return 0;
}

}  // namespace

int ossarine_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const SignerSetup& setup) {
  const std::string command = args.empty() ? std::string() : args.front();
  if (command == "enrol-updater-signing-password") return enrol(args, err);
  if (command == "status-updater-signing-password") return status(out);
  if (command == "sign-updater") return sign(args, err, setup);
  err << kOssarineUsage;
  return 2;
}

}  // namespace velk::ossarine
