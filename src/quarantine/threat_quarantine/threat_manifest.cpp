/*
 * Makes quarantine folders, reads and writes their manifests, and prints error lines.
 * create_numbered_folder comes first, and the name it returns tells the caller where
 * write_threat_manifest puts the record that parse_threat_manifest later reads back.
 */
#include "quarantine/threat_quarantine/threat_manifest.h"

#include <cstdio>
#include <system_error>

#include <velk/platform/file_ops.h>

#include "support/files.h"
#include "velk/base/paths.h"

namespace velk::quarantine {

namespace fs = std::filesystem;

// Numbered names tried after the plain one before giving up.
constexpr int kNumberedFolderNames = 10000;

Result<ThreatManifest> parse_threat_manifest(std::string_view text) { return json::decode_text<ThreatManifest>(text); }

Status write_threat_manifest(const fs::path& folder, const ThreatManifest& manifest) {
  return atomic_write_private(folder / "manifest.json", json::encode_pretty(manifest));
}

Result<std::string> create_numbered_folder(const fs::path& parent, std::string_view base) {
  std::string name(base);
  // The exclusive create is itself the test for a taken name, so two callers cannot be given the
  // same folder. With "X" and "X-2" taken, n = 3 yields "X-3".
  for (int n = 1; n <= kNumberedFolderNames; ++n) {
    if (n > 1) name = std::string(base) + "-" + std::to_string(n);
    const std::error_code ec = platform::create_private_dir_exclusive(parent / utf8_path(name));
    if (!ec) return name;
    // Only a taken name moves on to the next number; another error ends the search at once.
    if (ec != std::errc::file_exists) return err(ec.message());
  }
  return err(std::make_error_code(std::errc::file_exists).message());
}

void log_tagged(std::string_view message, std::string_view path, std::string_view error) {
  std::string line = "VELK: ";
  line.append(message).append(" for ").append(path).append(": ").append(error).append("\n");
  std::fputs(line.c_str(), stderr);
}

}  // namespace velk::quarantine
