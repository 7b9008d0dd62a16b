// What the controller's integrity-protected files share: the "private to
// this user" test, the plain words of file-system failures, exclusive
// creation, the key files beside each file, the MAC, and the write through a
// temporary sibling.
//
// Each protected file ("settings.json", "stop-latch.json") lies in the
// private folder "skarn-enigma" with its key file ("settings.key",
// "stop-latch.key": 64 hex digits for 32 random bytes, made on the first
// save). A file is refused whole, never partly used or repaired, when its
// folder, the file itself or its key is not private to this user, or its
// MAC does not match. The folder is made 0700, keys and files 0600.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <velk/platform/file_ops.h>

#include "velk/base/hex.h"
#include "velk/base/result.h"

namespace velk::skarn {

using ControllerKey = std::array<std::uint8_t, 32>;

// The texts the controller's files share.
inline constexpr std::string_view kFolderMissing = "its folder is missing";
inline constexpr std::string_view kFolderNotPlain = "its folder is not a plain folder";
inline constexpr std::string_view kFolderNotPrivate = "its folder is not private to this user";
inline constexpr std::string_view kFileNotPrivate = "the file is not a plain file private to this user";
inline constexpr std::string_view kKeyNotPrivate = "its protection key is missing or not private to this user";
inline constexpr std::string_view kKeyDamaged = "its protection key is damaged";

// Larger files are refused unread: a key is 64 characters, a settings or
// latch file a few hundred.
inline constexpr std::uint64_t kMaxKeyFileBytes = 4096;
inline constexpr std::uint64_t kMaxProtectedFileBytes = 1 << 20;

// True when `path` exists, is not a link or junction, is a folder when
// `directory` is set (a regular file when it is clear), belongs to this user
// and no other account may write to it (here: owned by the calling user, no
// group or other write bit; on Windows the folder test of
// private_folder_problem and its counterpart for files). Any error: false.
bool is_private_path(const std::filesystem::path& path, bool directory);

// Plain words for a file-system failure: "a folder it needs is missing",
// "permission was denied", "a leftover file is in the way", "the disk is
// read-only", "the disk is full", or "the system did not allow the change".
std::string plain_file_error(const std::error_code& error);
// The words for text that is not UTF-8 ("the system did not allow the change").
std::string_view plain_not_utf8();

// Opens a new file for writing (owner-only) that must not exist yet; the
// failure in plain words.
Result<platform::UniqueFd> create_new_file(const std::filesystem::path& path);

using velk::to_hex;

// HMAC-SHA256 of `bytes` under `key`, in lower-case hex.
std::string controller_mac(std::span<const std::uint8_t> key, std::string_view bytes);
// Same length and same characters, compared in constant time.
bool controller_mac_matches(std::string_view computed, std::string_view stored);

// The 32 bytes of a key file: a plain file private to this user (else
// kKeyNotPrivate; a missing file too) whose text, white space around it
// trimmed, is 64 hex digits of either case (else kKeyDamaged). A read
// failure is `read_failure_prefix` + plain words.
Result<ControllerKey> read_key_file(const std::filesystem::path& path, std::string_view read_failure_prefix);

// A protected file read for checking: the key beside it and its text.
struct ProtectedFileText {
  ControllerKey key{};
  std::string text;
};

// Reads the protected file `path` and its key `key_name` in the same
// folder, in this order of checks: the file's own metadata (nothing when
// it does not exist; other failures `read_prefix` + plain words), the folder
// (kFolderNotPrivate), the file (kFileNotPrivate), the key (read_key_file
// with `key_read_prefix`), the text (`read_prefix` + plain words; text that
// is not UTF-8 too).
Result<std::optional<ProtectedFileText>> read_protected_file(const std::filesystem::path& path,
                                                             std::string_view key_name, std::string_view read_prefix,
                                                             std::string_view key_read_prefix);

// Before a protected file is written: its folder (kFolderMissing when the
// path has none) and the folder's parents are made (0700), the folder must
// be a plain folder (kFolderNotPlain), and the key `key_name` in it is read
// (read_key_file with `key_read_prefix`), or made from 32 random bytes when
// it does not exist. Failures in plain words. A random source that fails
// ends the process.
Result<ControllerKey> prepare_folder_and_key(const std::filesystem::path& file, std::string_view key_name,
                                             std::string_view key_read_prefix);

// Writes `text` to the sibling of `target` with the extension "tmp"
// (a leftover is removed first; created exclusively, 0600), flushes it and
// moves it over `target`. The failure in plain words.
Status write_through_temp(const std::filesystem::path& target, std::string_view text);

}  // namespace velk::skarn
