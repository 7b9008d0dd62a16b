// The vault of the release signing password: its folder and file names, the
// sealed record's build, staged write, replace with backup, and the read
// path with all of its checks. Nothing here prints or logs the secret, and
// every buffer that held it in the clear is wiped before it is released.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "ossarine/ossarine_error.h"
#include "ossarine/secret_text.h"
#include "ossarine/vault_records.h"

namespace velk::ossarine {

inline constexpr std::string_view kUpdaterSecretId = "updater-signing-password";
inline constexpr std::size_t kMaxSecretBytes = 65536;
inline constexpr std::size_t kMaxInnerBytes = 65536;
inline constexpr std::size_t kMaxRecordBytes = 262144;
// The longest secret whose inner record for the updater id and purpose still
// fits kMaxInnerBytes.
inline constexpr std::size_t kLongestUpdaterSecret = 49047;

// %LOCALAPPDATA%\OSTEL\Ossarine, refused (StoragePolicyFailure) under a
// ProgramData, OneDrive, Documents or Desktop folder, then prepared with
// ensure_vault_dir.
OResult<std::filesystem::path> vault_dir();

// Creates the folder with its parents, refuses a link or a non-folder and
// gives it its owner-only access.
OStatus ensure_vault_dir(const std::filesystem::path& dir);

enum class RecordName { Record, Backup, Staged };
// The record (id + ".json"), its backup (id + ".prev.json") or a new staged
// name (id + "." + pid + "-" + ms + "-" + seq + ".tmp") in the folder.
// InvalidArgument for a reserved device name or a name that is not one
// plain component.
OResult<std::filesystem::path> record_path(const std::filesystem::path& dir, std::string_view secret_id,
                                           RecordName which = RecordName::Record);

// Whether the record's own entry exists (a link is StoragePolicyFailure).
OResult<bool> record_exists(const std::filesystem::path& dir, std::string_view secret_id);

// The record file's bytes after the access checks of folder and record,
// bounded by kMaxRecordBytes.
OResult<std::string> read_record_bytes(const std::filesystem::path& dir, std::string_view secret_id);

// The envelope with its structure checks (empty: IntegrityFailure; any
// parse failure: EnvelopeRejected).
OResult<EnvelopeV1> parse_envelope(std::string_view bytes);

// The record, read and checked; the payload stays sealed.
OResult<EnvelopeV1> load_record(const std::filesystem::path& dir, std::string_view secret_id);

// The record file's bytes for this secret (not yet written).
OResult<std::string> build_record(const SecretSpec& spec, std::string_view secret, std::string_view created_at,
                                  std::string_view updated_at);

// Writes the record through a staged file, checked before and after it is
// moved into place; with `replace` the current record is kept as the backup
// until the new one is verified.
OStatus store_envelope(const std::filesystem::path& dir, const SecretSpec& spec, std::string_view secret,
                       std::string_view created_at, std::string_view updated_at, bool replace);

// Replaces the current record, keeping its created_at when it is readable.
OStatus replace_record(const std::filesystem::path& dir, const SecretSpec& spec, std::string_view secret);

// The sealed secret, after every binding check against the SecretSpec and the
// classification wanted.
OResult<SecretText> open_payload(const EnvelopeV1& envelope, const SecretSpec& spec,
                                 std::string_view wanted_classification);

// Whether the record's secret is `expected`.
OResult<bool> verify_enrolled_secret(std::string_view record_bytes, const SecretSpec& spec, std::string_view expected);

// The record's time form: UTC to whole seconds with "Z".
std::string record_time_now();

// The vault folder's location rule as text: lower case, "/" read as "\".
bool vault_location_refused(std::string_view dir_text);

}  // namespace velk::ossarine
