/*
 * Keeps a secret on disk as a JSON envelope whose payload is sealed by the platform's data
 * protection, and opens it again under a chain of checks. Writing goes from build_record through a
 * staged file that is read back and unsealed before it takes the record's name, then checked again
 * there. Reading goes through folder and file access checks, a bounded read, parse_envelope and,
 * when the secret itself is wanted, open_payload. The id, purpose and classification stand both in
 * clear and inside the sealed part, and the two copies must agree. The only state shared between
 * calls is the counter for staged names.
 */
#include "ossarine/vault.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <system_error>

#include "ossarine/acl.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/files.h"
#include "velk/base/json/codec.h"
#include "velk/base/paths.h"
#include "velk/base/json/parse.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/data_protection.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/process_identity.h"

namespace velk::ossarine {

namespace {

using K = OssarineError::Kind;
namespace fs = std::filesystem;
namespace pf = velk::platform;

// Numbers the staged names made in this process. It is atomic so that two threads asking in the
// same millisecond still get different names.
std::atomic<std::uint64_t> g_staged_sequence{0};

// Refuses text that could lead out of the folder before a path is built from it, then joins the
// two and takes the result apart to confirm that dir is the exact parent. The ".." test is on
// plain text, so "a..b" is refused too. Path comparison counts a trailing separator: with dir "v/"
// the parent of "v/a.json" is "v", which is not equal, so dir must come without one.
bool is_plain_component(const fs::path& dir, std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  const fs::path leaf(name);
  if (leaf.is_absolute() || leaf.has_root_name() || leaf.has_root_path()) return false;
  const fs::path joined = dir / leaf;
  return joined.filename() == leaf && joined.parent_path() == dir;
}

// Compares character ranges directly, so the locale has no say. 64 characters pass and 65 do not.
// A dot is refused, so an accepted envelope cannot carry the id "a.prev", whose record name
// "a.prev.json" would be the backup name of "a".
bool valid_secret_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Every text the parsed tree holds, wiped.
void wipe_tree(json::Value& value) {
  // The walk goes down through array items and member values until it reaches strings; the
  // remaining kinds fall to default and are left alone.
  switch (value.kind()) {
    case json::Value::Kind::String:
      wipe(value.as_string());
      break;
    case json::Value::Kind::Array:
      for (json::Value& item : value.as_array()) wipe_tree(item);
      break;
    case json::Value::Kind::Object:
      for (json::Member& member : value.as_object()) wipe_tree(member.second);
      break;
    default:
      break;
  }
}

// The whole file, a final link refused, at most kMaxRecordBytes.
OResult<std::string> read_bounded_nofollow(const fs::path& path) {
  pf::EntryKind kind = pf::EntryKind::Missing;
  if (std::error_code ec = pf::entry_kind(path, kind)) return Err{storage_error(ec)};
  if (kind == pf::EntryKind::Link) return fail(K::StoragePolicyFailure);
  if (kind == pf::EntryKind::Missing) return fail(K::RecordNotFound);
  pf::OpenedFile file = pf::open_for_read_nofollow(path);
  if (!file.ok()) {
    // The kind was read by name before the open, so a link could take the file's place in between.
    // The open reports that as too many link levels, and it ends in the same StoragePolicyFailure
    // as a link seen earlier.
    if (file.error == std::errc::too_many_symbolic_link_levels) return fail(K::StoragePolicyFailure);
    return Err{storage_error(file.error)};
  }
  pf::FileInfo info;
  if (std::error_code ec = pf::stat_fd(file.fd.get(), info)) return Err{storage_error(ec)};
  if (info.size > kMaxRecordBytes) return fail(K::EnvelopeTooLarge);
  std::string bytes;
  std::array<std::uint8_t, 16384> chunk{};
  for (;;) {
    std::error_code ec;
    const std::ptrdiff_t n = pf::read_some(file.fd.get(), chunk, ec);
    if (n < 0) return Err{storage_error(ec)};
    if (n == 0) break;
    bytes.append(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(n));
    // The size read above is out of date if the file grows during the read, so the limit is tested
    // again after each chunk. 262144 bytes pass, 262145 do not, and the buffer goes over by at
    // most one 16384-byte chunk.
    if (bytes.size() > kMaxRecordBytes) return fail(K::EnvelopeTooLarge);
  }
  return bytes;
}


// The checks of a record just written: its clear fields bind it to its SecretSpec
// and its payload opens.
// The envelope, parsed and bound to its SecretSpec as the writer writes it.
OResult<EnvelopeV1> parse_written(std::string_view bytes, const SecretSpec& spec) {
  auto envelope = parse_envelope(bytes);
  if (!envelope) return Err{envelope.error()};
  // parse_envelope also lets the synthetic classification through; a written record must be
  // operational.
  if (envelope->secret_id != spec.secret_id || envelope->purpose != spec.purpose() ||
      envelope->classification != kClassOperational) {
    return fail(K::IntegrityFailure);
  }
  return envelope;
}

OStatus check_written(std::string_view bytes, const SecretSpec& spec) {
  auto envelope = parse_written(bytes, spec);
  if (!envelope) return Err{envelope.error()};
  // Unsealing here shows that the record can be opened again. The secret is dropped and only the
  // status goes back.
  auto secret = open_payload(*envelope, spec, kClassOperational);
  if (!secret) return Err{secret.error()};
  return {};
}

void remove_quietly(const fs::path& path) { (void)pf::remove_file(path); }

// A link or a folder counts as an entry too. If the kind cannot be read, the answer is false, as
// for a missing entry.
bool exists_entry(const fs::path& path) {
  pf::EntryKind kind = pf::EntryKind::Missing;
  return !pf::entry_kind(path, kind) && kind != pf::EntryKind::Missing;
}

}  // namespace

// Matches whole folder names, because each pattern has a separator on both sides:
// "D:/Documents/OSTEL" becomes "d:\documents\ostel" and is refused, while "D:/MyDocuments/OSTEL"
// passes. A listed folder at the very end of the text has no closing separator and does not match,
// so pass the full vault path, as vault_dir does.
bool vault_location_refused(std::string_view dir_text) {
  std::string text = to_lower_ascii(dir_text);
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  for (std::string_view bad : {"\\programdata\\", "\\onedrive\\", "\\documents\\", "\\desktop\\"}) {
    if (text.find(bad) != std::string::npos) return true;
  }
  return false;
}

OResult<fs::path> vault_dir() {
  const std::optional<std::string> local = env_value("LOCALAPPDATA");
  if (!local || local->empty()) return fail(K::StorageFailure);
  const fs::path dir = utf8_path(*local) / "OSTEL" / "Ossarine";
  // Tested before ensure_vault_dir, so that a refused location gets no folder created in it.
  if (vault_location_refused(path_utf8(dir))) return fail(K::StoragePolicyFailure);
  if (auto st = ensure_vault_dir(dir); !st) return Err{st.error()};
  return dir;
}

OStatus ensure_vault_dir(const fs::path& dir) {
  if (std::error_code ec = pf::make_private_dir(dir)) return Err{storage_error(ec, false)};
  pf::EntryKind kind = pf::EntryKind::Missing;
  if (pf::entry_kind(dir, kind)) return fail(K::StorageFailure);
  // The kind is read after the folder call, so a link or a file standing at this path is refused
  // before any access is set on it.
  if (kind != pf::EntryKind::Folder) return fail(K::StoragePolicyFailure);
  return apply_owner_only_acl(dir);
}

OResult<fs::path> record_path(const fs::path& dir, std::string_view secret_id, RecordName which) {
  // Tested on the bare id, since on Windows a reserved name can still mean the device when an
  // extension follows it.
  if (is_windows_device_name(secret_id)) return fail(K::InvalidArgument);
  std::string name(secret_id);
  switch (which) {
    case RecordName::Record:
      name += ".json";
      break;
    case RecordName::Backup:
      name += ".prev.json";
      break;
    case RecordName::Staged:
      // Process 4120 making its first staged name for the id "a" at millisecond 5000 gets
      // "a.4120-5000-1.tmp". The pid separates processes running at the same time, the counter
      // separates calls within one.
      name += "." + std::to_string(pf::process_identity().pid()) + "-" + std::to_string(unix_now_ms()) + "-" +
              std::to_string(++g_staged_sequence) + ".tmp";
      break;
  }
  if (!is_plain_component(dir, name)) return fail(K::InvalidArgument);
  return dir / name;
}

OResult<bool> record_exists(const fs::path& dir, std::string_view secret_id) {
  auto path = record_path(dir, secret_id);
  if (!path) return Err{path.error()};
  pf::EntryKind kind = pf::EntryKind::Missing;
  if (std::error_code ec = pf::entry_kind(*path, kind)) return Err{storage_error(ec, false)};
  if (kind == pf::EntryKind::Link) return fail(K::StoragePolicyFailure);
  // Any entry that is not a link counts as existing, a folder included.
  return kind != pf::EntryKind::Missing;
}

OResult<std::string> read_record_bytes(const fs::path& dir, std::string_view secret_id) {
  auto path = record_path(dir, secret_id);
  if (!path) return Err{path.error()};
  pf::FileInfo followed;
  // Looked up before the access checks, so an absent record gives RecordNotFound and not an access
  // error. Other lookup failures are reported the same way.
  if (pf::stat_path(*path, followed)) return fail(K::RecordNotFound);
  if (auto st = verify_owner_only_acl(dir); !st) return Err{st.error()};
  if (auto st = verify_owner_only_acl(*path); !st) return Err{st.error()};
  return read_bounded_nofollow(*path);
}

OResult<EnvelopeV1> parse_envelope(std::string_view bytes) {
  if (bytes.empty()) return fail(K::IntegrityFailure);
  auto decoded = json::decode_text<EnvelopeV1>(bytes);
  if (!decoded) return fail(K::EnvelopeRejected);
  EnvelopeV1& e = *decoded;
  if (e.schema_version != 1) return fail(K::EnvelopeRejected);
  // Provider and binding are accepted only as a pair: a DPAPI provider with the keychain binding
  // is refused. build_record writes the DPAPI pair.
  const bool dpapi = e.provider == kProviderDpapi && e.integrity_metadata.binding == kBindingDpapi;
  const bool keychain = e.provider == kProviderKeychain && e.integrity_metadata.binding == kBindingKeychain;
  if (!dpapi && !keychain) return fail(K::EnvelopeRejected);
  // The machine scope is a known value with its own error, so callers can tell it from an unknown
  // scope, which is EnvelopeRejected.
  if (e.provider_scope == kScopeLocalMachine) return fail(K::UnsupportedScope);
  if (e.provider_scope != kScopeCurrentUser) return fail(K::EnvelopeRejected);
  if (e.purpose != kPurposeUpdater && e.purpose != kPurposeSynthetic) return fail(K::EnvelopeRejected);
  if (e.classification != kClassOperational && e.classification != kClassSynthetic) return fail(K::EnvelopeRejected);
  if (!valid_secret_id(e.secret_id)) return fail(K::EnvelopeRejected);
  // Only presence is tested. The times are kept as text and are not parsed here.
  if (e.created_at.empty() || e.updated_at.empty()) return fail(K::EnvelopeRejected);
  return std::move(*decoded);
}

OResult<EnvelopeV1> load_record(const fs::path& dir, std::string_view secret_id) {
  auto bytes = read_record_bytes(dir, secret_id);
  if (!bytes) return Err{bytes.error()};
  return parse_envelope(*bytes);
}

OResult<std::string> build_record(const SecretSpec& spec, std::string_view secret, std::string_view created_at,
                                  std::string_view updated_at) {
  // A coarse limit that stops oversized input before any encoding. The limit on the inner JSON
  // below is the tighter one, because Base64 makes four characters of every three bytes.
  if (secret.size() > kMaxSecretBytes) return fail(K::PlaintextTooLarge);
  if (secret.empty()) return fail(K::InvalidArgument);
  SecretText inner_json;
  {
    // The id, purpose and classification are repeated inside the sealed part so that open_payload
    // can notice a clear field that was changed later.
    InnerV1 inner{1, spec.secret_id, std::string(spec.purpose()), std::string(kClassOperational), {}};
    SecretText encoded(base64_encode(secret));
    inner.secret = std::string(encoded.view());
    json::Writer writer;
    // For the updater purpose the keys, punctuation and fixed values take 115 characters besides
    // the id and the Base64 text, so 160 leaves room. A buffer that has to grow can leave a copy
    // of the secret in freed memory.
    writer.reserve(encoded.size() + spec.secret_id.size() + 160);
    json::write(writer, inner);
    inner_json = SecretText(writer.take());
    wipe(inner.secret);
  }
  if (spec.local_machine) return fail(K::UnsupportedScope);
  if (inner_json.empty()) return fail(K::InvalidArgument);
  // With the updater id and purpose, a secret of 49047 bytes gives 65396 Base64 characters plus
  // 139 others, 65535 in all, and fits. One byte more adds four characters, and 65539 is over the
  // limit.
  if (inner_json.size() > kMaxInnerBytes) return fail(K::PlaintextTooLarge);
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(inner_json.view().data()),
                                           inner_json.size());
  // With user interface forbidden, the call fails instead of waiting on a prompt.
  pf::ProtectResult sealed = pf::data_protection().protect(data, pf::ProtectOptions{.ui_forbidden = true});
  if (!sealed.ok()) return fail(K::ProtectionFailed, protection_code(sealed.os_error));
  const std::string blob(sealed.bytes.begin(), sealed.bytes.end());
  const EnvelopeV1 envelope{1,
                            spec.secret_id,
                            std::string(kProviderDpapi),
                            std::string(kScopeCurrentUser),
                            std::string(spec.purpose()),
                            std::string(kClassOperational),
                            std::string(created_at),
                            std::string(updated_at),
                            {},
                            {std::string(kBindingDpapi)},
                            base64_encode(blob)};
  std::string bytes = json::encode(envelope);
  if (bytes.size() > kMaxRecordBytes) return fail(K::EnvelopeTooLarge);
  return bytes;
}

// Steps 1 to 5 touch only the staged file, so an error there leaves the current record as it was.
// The folder must already exist; replace_record prepares it first.
OStatus store_envelope(const fs::path& dir, const SecretSpec& spec, std::string_view secret,
                       std::string_view created_at, std::string_view updated_at, bool replace) {
  // 1. The three names.
  auto record = record_path(dir, spec.secret_id, RecordName::Record);
  if (!record) return Err{record.error()};
  auto backup = record_path(dir, spec.secret_id, RecordName::Backup);
  if (!backup) return Err{backup.error()};
  auto staged_path = record_path(dir, spec.secret_id, RecordName::Staged);
  if (!staged_path) return Err{staged_path.error()};
  // 2. The bytes.
  auto bytes = build_record(spec, secret, created_at, updated_at);
  if (!bytes) return Err{bytes.error()};
  // 3. The staged file, flushed to the disk.
  auto staged = StagedFile::create(*staged_path, 0600);
  if (!staged) return Err{storage_error(staged.error(), false)};
  // Both calls give a true value on failure, and finish is skipped once write has failed.
  if (staged->write(*bytes) || staged->finish()) return fail(K::StorageFailure);
  // 4. Its access, then 5. read back and checked.
  if (auto st = apply_owner_only_acl(*staged_path); !st) return Err{st.error()};
  {
    // Read from the file and not from the bytes in memory, so a badly stored record is found
    // before the current one is moved.
    auto again = read_bounded_nofollow(*staged_path);
    if (!again) return Err{again.error()};
    if (auto st = check_written(*again, spec); !st) return Err{st.error()};
  }
  if (!replace) {
    // 6. A new record never replaces one.
    if (exists_entry(*record)) {
      staged->discard();
      return fail(K::RecordAlreadyExists);
    }
    if (staged->place_new(*record)) {
      staged->discard();
      return fail(K::StorageFailure);
    }
  } else {
    // 7. The current record becomes the backup until the new one is verified.
    if (std::error_code ec = pf::remove_file(*backup)) return Err{storage_error(ec, false)};
    // This rename does not overwrite, which is why an older backup is removed first. From here
    // until place_new succeeds the record's name is free, and a reader in that gap gets
    // RecordNotFound.
    if (pf::rename_no_replace(*record, *backup)) return fail(K::StorageFailure);
    if (staged->place_new(*record)) {
      (void)pf::rename_no_replace(*backup, *record);
      staged->discard();
      return fail(K::StorageFailure);
    }
  }
  // 8. The record in place, verified.
  OStatus checked = verify_owner_only_acl(*record);
  if (checked) {
    auto placed = read_bounded_nofollow(*record);
    // A failed read is carried in checked as well, so it takes the same way back as a failed
    // check.
    checked = placed ? check_written(*placed, spec) : OStatus(Err{placed.error()});
  }
  if (!checked) {
    if (replace && exists_entry(*backup)) {
      // The rename back needs a free name, so the new record goes first. The caller gets the error
      // of the check, whatever the rename gives.
      remove_quietly(*record);
      (void)pf::rename_no_replace(*backup, *record);
    }
    staged->discard();
    return checked;
  }
  // 9. Done: the backup goes, and the access is checked once more.
  if (replace) remove_quietly(*backup);
  staged->discard();
  // The backup is gone by now, so an error here concerns a record that stays in place.
  return verify_owner_only_acl(*record);
}

OStatus replace_record(const fs::path& dir, const SecretSpec& spec, std::string_view secret) {
  // Sets the folder's access before load_record below verifies it.
  if (auto st = ensure_vault_dir(dir); !st) return Err{st.error()};
  auto exists = record_exists(dir, spec.secret_id);
  if (!exists) return Err{exists.error()};
  if (!*exists) return fail(K::RecordNotFound);
  const std::string now = record_time_now();
  std::string created = now;
  // A record that cannot be read or parsed does not stop the replacement: created then keeps the
  // current time and equals updated_at.
  if (auto current = load_record(dir, spec.secret_id)) created = current->created_at;
  return store_envelope(dir, spec, secret, created, now, true);
}

OResult<SecretText> open_payload(const EnvelopeV1& envelope, const SecretSpec& spec,
                                 std::string_view wanted_classification) {
  // 1. The clear fields bind the record to the request.
  if (envelope.secret_id != spec.secret_id || envelope.purpose != spec.purpose() ||
      envelope.classification != wanted_classification) {
    return fail(K::IntegrityFailure);
  }
  // 2. The sealed blob.
  const std::optional<std::string> blob = base64_decode(envelope.protected_payload);
  // Text that is not Base64 is a malformed envelope; valid Base64 of nothing is an integrity
  // failure.
  if (!blob) return fail(K::EnvelopeRejected);
  if (blob->empty()) return fail(K::IntegrityFailure);
  // 3. Unsealed for this user only.
  if (spec.local_machine) return fail(K::UnsupportedScope);
  const std::span<const std::uint8_t> sealed(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size());
  pf::ProtectResult opened = pf::data_protection().unprotect(sealed, pf::ProtectOptions{.ui_forbidden = true});
  if (!opened.ok()) return fail(K::UnprotectionFailed, protection_code(opened.os_error));
  // Declared after opened, so it is destroyed first and wipes the clear bytes while they still
  // exist, on every return below.
  struct WipeOnExit {
    std::vector<std::uint8_t>& bytes;
    ~WipeOnExit() { wipe(bytes); }
  } wipe_opened{opened.bytes};
  // build_record seals no more than this, so a longer text did not come from it.
  if (opened.bytes.size() > kMaxInnerBytes) return fail(K::IntegrityFailure);
  // 4. The inner record.
  const std::string_view inner_text(reinterpret_cast<const char*>(opened.bytes.data()), opened.bytes.size());
  auto tree = json::parse(inner_text);
  if (!tree) return fail(K::IntegrityFailure);
  // Parsing copied the secret into the tree, so the tree needs a guard of its own. It too is
  // declared after what it wipes.
  struct WipeTreeOnExit {
    json::Value& value;
    ~WipeTreeOnExit() { wipe_tree(value); }
  } wipe_parsed{*tree};
  auto inner = json::decode<InnerV1>(*tree);
  if (!inner) return fail(K::IntegrityFailure);
  SecretText inner_secret(std::move(inner->secret));
  if (inner->schema_version != 1) return fail(K::EnvelopeRejected);
  std::optional<std::string> decoded = base64_decode(inner_secret.view());
  if (!decoded) return fail(K::IntegrityFailure);
  SecretText secret(std::move(*decoded));
  wipe(*decoded);
  if (secret.size() > kMaxSecretBytes) return fail(K::IntegrityFailure);
  // 5. The inner copy matches the envelope, the SecretSpec and the classification.
  if (inner->secret_id != envelope.secret_id || inner->purpose != envelope.purpose ||
      inner->classification != envelope.classification || inner->secret_id != spec.secret_id ||
      inner->purpose != spec.purpose() || inner->classification != wanted_classification) {
    // If the clear id is edited from "a" to "b" and "b" is asked for, step 1 passes, but the
    // sealed id is still "a" and the record is refused here.
    return fail(K::IntegrityFailure);
  }
  return secret;
}

// A wrong secret is a false value, not an error. Errors mean that the record could not be parsed,
// bound to the spec or opened.
OResult<bool> verify_enrolled_secret(std::string_view record_bytes, const SecretSpec& spec, std::string_view expected) {
  auto envelope = parse_written(record_bytes, spec);
  if (!envelope) return Err{envelope.error()};
  auto secret = open_payload(*envelope, spec, kClassOperational);
  if (!secret) return Err{secret.error()};
  return same_secret(secret->view(), expected);
}

std::string record_time_now() { return now_rfc3339(0, true); }

}  // namespace velk::ossarine
