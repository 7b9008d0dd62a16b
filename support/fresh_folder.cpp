/*
 * Ensures the parent folder, then tries random names until one exclusive creation succeeds, eight
 * times at most.
 */
#include "support/fresh_folder.h"

#include <string>
#include <system_error>

#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>

#include "support/random.h"
#include "velk/base/paths.h"

namespace velk {

namespace fs = std::filesystem;

Result<fs::path> create_fresh_private_folder(const fs::path& parent, std::string_view prefix) {
  // Links are followed here so that a parent that is a link to a folder is accepted as it stands.
  if (platform::kind(parent, platform::Links::Followed) != platform::EntryKind::Folder) {
    if (std::error_code made = platform::make_private_dir(parent)) return err(parent.string() + ": " + made.message());
  }
  constexpr int kAttempts = 8;
  fs::path candidate;
  std::error_code ec;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const Result<std::string> token = random_hex(8);
    if (!token) return err(token.error());
    candidate = parent / utf8_path(std::string(prefix) + *token);
    ec = platform::create_private_dir_exclusive(candidate);
    if (!ec) return candidate;
    // Only a taken name is worth fresh digits; any other error ends the loop and is reported with
    // this candidate.
    if (ec != std::errc::file_exists) break;
  }
  return err(candidate.string() + ": " + ec.message());
}

}  // namespace velk
