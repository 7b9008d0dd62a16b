/*
 * Reads and writes small files that carry a keyed MAC, and keeps the key beside each one. A load
 * goes through read_protected_file, which hands back key and text together; the caller then parses
 * the text and compares the MAC itself. A save runs the other way: prepare_folder_and_key first,
 * then the caller computes the MAC, then write_through_temp. Files are read through the descriptor
 * that open_private_file has checked, so a path that changes meanwhile cannot swap the content.
 * Nothing is remembered between calls.
 */
#include "skarn/enigma/controller_files.h"

#include <cstdio>
#include <cstdlib>

#include "support/files.h"
#include "support/hash.h"
#include "support/random.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/base/paths.h"

namespace velk::skarn {
namespace {

namespace fs = std::filesystem;

// The text of an open file, at most `max_bytes` (more: file_too_large).
std::error_code read_open_file(int fd, std::uint64_t max_bytes, std::string& out) {
  std::array<std::uint8_t, 4096> buffer{};
  return stream_open_file(fd, buffer, [&](std::span<const std::uint8_t> piece) -> std::error_code {
    // Tested before the append, so `out` never grows past the limit: with 4096 allowed, 4096 bytes
    // pass and one more is refused. Bytes already in `out` count too, so callers pass an empty
    // string and drop it on failure.
    if (out.size() + piece.size() > max_bytes) return std::make_error_code(std::errc::file_too_large);
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  });
}

// The open file when `path` is a regular file of this user that no other
// account may write; nothing otherwise.
std::optional<platform::UniqueFd> open_private_file(const fs::path& path) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  // Looked at by name first, so that a pipe, device or folder is turned away without being opened.
  // An error code that is set converts to true, so a failed query refuses the file here and in the
  // tests below.
  if (platform::entry_kind(path, kind) || kind != platform::EntryKind::Regular) return std::nullopt;
  platform::OpenedFile f = platform::open_for_read_nofollow(path);
  if (!f.ok()) return std::nullopt;
  platform::FileInfo info;
  bool own = false;
  bool only_trusted_writers = false;
  // The name may have come to mean another file since the first look, so type, owner and writers
  // are asked of the open descriptor.
  if (platform::stat_fd(f.fd.get(), info) || !info.regular) return std::nullopt;
  if (platform::owned_by_caller(f.fd.get(), own) || !own) return std::nullopt;
  if (platform::written_only_by_owner_or_admin(f.fd.get(), only_trusted_writers) || !only_trusted_writers) {
    return std::nullopt;
  }
  return std::move(f.fd);
}

std::string with_prefix(std::string_view prefix, const std::error_code& ec) {
  return std::string(prefix) + plain_file_error(ec);
}

}  // namespace

bool is_private_path(const fs::path& path, bool directory) {
  // An empty problem text means the folder passed. For files the answer describes only this
  // moment, which is why the readers keep the descriptor instead of calling this first.
  if (directory) return platform::private_folder_problem(path).empty();
  return open_private_file(path).has_value();
}

std::string plain_file_error(const std::error_code& error) {
  // Comparing with std::errc goes through the portable error condition, so a system's own codes
  // match as well.
  if (error == std::errc::no_such_file_or_directory) return "a folder it needs is missing";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return "permission was denied";
  }
  if (error == std::errc::file_exists) return "a leftover file is in the way";
  if (error == std::errc::read_only_file_system) return "the disk is read-only";
  if (error == std::errc::no_space_on_device) return "the disk is full";
  // Every other code ends here, for example file_too_large from a protected file over its limit.
  return std::string(plain_not_utf8());
}

std::string_view plain_not_utf8() { return "the system did not allow the change"; }

Result<platform::UniqueFd> create_new_file(const fs::path& path) {
  platform::OpenedFile f = platform::create_exclusive(path, 0600);
  if (!f.ok()) return err(plain_file_error(f.error));
  return std::move(f.fd);
}

std::string controller_mac(std::span<const std::uint8_t> key, std::string_view bytes) {
  return to_hex(hmac_sha256(key, bytes));
}

bool controller_mac_matches(std::string_view computed, std::string_view stored) {
  // controller_mac gives lower-case digits, so a stored MAC in upper case does not match.
  return constant_time_equal(computed, stored);
}

Result<ControllerKey> read_key_file(const fs::path& path, std::string_view read_failure_prefix) {
  std::optional<platform::UniqueFd> fd = open_private_file(path);
  if (!fd) return err(std::string(kKeyNotPrivate));
  std::string text;
  if (std::error_code ec = read_open_file(fd->get(), kMaxKeyFileBytes, text)) {
    if (ec == std::errc::file_too_large) return err(std::string(kKeyDamaged));
    return err(with_prefix(read_failure_prefix, ec));
  }
  const std::optional<std::vector<std::uint8_t>> bytes = from_hex(trim_ascii(text));
  // The size must be checked before the copy, because the array holds exactly 32 bytes while the
  // file limit leaves room for far more digits. 62 digits give 31 bytes and are refused as
  // damaged.
  if (!bytes || bytes->size() != 32) return err(std::string(kKeyDamaged));
  ControllerKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Success does not mean the text is genuine: the MAC has not been compared yet, and the caller
// must do that with the returned key before using anything in the text.
Result<std::optional<ProtectedFileText>> read_protected_file(const fs::path& path, std::string_view key_name,
                                                             std::string_view read_prefix,
                                                             std::string_view key_read_prefix) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (std::error_code ec = platform::entry_kind(path, kind)) return err(with_prefix(read_prefix, ec));
  // An absent file is a success holding nothing, kept apart from a refusal so that callers can
  // fall back to defaults. It is settled before the folder and key are tested, so neither is
  // needed in that case.
  if (kind == platform::EntryKind::Missing) return std::optional<ProtectedFileText>{};
  if (!is_private_path(path.parent_path(), true)) return err(std::string(kFolderNotPrivate));
  std::optional<platform::UniqueFd> fd = open_private_file(path);
  if (!fd) return err(std::string(kFileNotPrivate));
  Result<ControllerKey> key = read_key_file(path.parent_path() / utf8_path(key_name), key_read_prefix);
  if (!key) return err(std::move(key).error());
  ProtectedFileText out;
  out.key = *key;
  if (std::error_code ec = read_open_file(fd->get(), kMaxProtectedFileBytes, out.text)) {
    return err(with_prefix(read_prefix, ec));
  }
  if (!is_valid_utf8(out.text)) return err(std::string(read_prefix) + std::string(plain_not_utf8()));
  return std::optional<ProtectedFileText>(std::move(out));
}

Result<ControllerKey> prepare_folder_and_key(const fs::path& file, std::string_view key_name,
                                             std::string_view key_read_prefix) {
  const fs::path folder = file.parent_path();
  if (folder.empty()) return err(std::string(kFolderMissing));
  if (std::error_code ec = platform::make_private_dir(folder)) {
    // This one error is let through so that the kind test below can answer with the more exact
    // kFolderNotPlain.
    if (ec != std::errc::not_a_directory) return err(plain_file_error(ec));
  }
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (platform::entry_kind(folder, kind) || kind != platform::EntryKind::Folder) return err(std::string(kFolderNotPlain));

  const fs::path key_path = folder / utf8_path(key_name);
  if (std::error_code ec = platform::entry_kind(key_path, kind)) return err(plain_file_error(ec));
  // An existing key is read or refused, never replaced: files signed with the old key would all
  // fail their MAC under a new one.
  if (kind != platform::EntryKind::Missing) return read_key_file(key_path, key_read_prefix);

  Result<ControllerKey> fresh = random_array<32>();
  if (!fresh) {
    std::fprintf(stderr, "VELK: %s\n", fresh.error().c_str());
    std::abort();
  }
  // Exclusive creation keeps a key that another process made since the look above; this call then
  // fails instead of overwriting it.
  Result<platform::UniqueFd> created = create_new_file(key_path);
  if (!created) return err(std::move(created).error());
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure. The key is
  // synced and closed before it is returned, hence before the caller can sign a file with it.
  std::error_code ec = platform::write_all(created->get(), to_hex(*fresh));
  if (!ec) ec = platform::sync_file(created->get());
  if (!ec) ec = created->close();
  if (ec) return err(plain_file_error(ec));
  return *fresh;
}

Status write_through_temp(const fs::path& target, std::string_view text) {
  // "settings.json" gives "settings.tmp", so two targets in one folder must differ in more than
  // their extension. Staying in the same folder keeps the final move within one directory.
  fs::path temp = target;
  temp.replace_extension("tmp");
  (void)platform::remove_file(temp);
  auto staged = StagedFile::create(temp, 0600);
  if (!staged) return err(plain_file_error(staged.error()));
  std::error_code ec = staged->write(text);
  if (!ec) ec = staged->finish();
  if (!ec) ec = staged->replace(target);
  // An error counts only while the file is not yet placed. One reported after that still returns
  // success, since the target already has the new text.
  if (ec && !staged->placed()) return err(plain_file_error(ec));
  return {};
}

}  // namespace velk::skarn
