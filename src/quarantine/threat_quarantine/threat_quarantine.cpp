/*
 * Moves the given paths one by one into a new folder under the quarantine root. The root is
 * restricted and sealed first, then the folder is made and gets an empty manifest, and each
 * successful move is followed by a rewrite of that manifest. A path that is protected, missing or
 * cannot be moved only adds a line to the detail, and the loop goes on.
 */
#include "quarantine/threat_quarantine/threat_quarantine.h"

#include <filesystem>
#include <system_error>

#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>

#include "quarantine/path_guard/path_guard.h"
#include "quarantine/sets/set_records.h"
#include "quarantine/sets/sets.h"
#include "quarantine/threat_quarantine/threat_manifest.h"
#include "support/clock.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/removal/seal.h"
#include "velk/removal/vault.h"

namespace velk::quarantine {

namespace fs = std::filesystem;

namespace {

// False when the lookup fails as well as when nothing is there, so both cases are reported as
// MISSING.
bool metadata_readable(const std::string& path) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  return !platform::entry_kind(utf8_path(path), kind) && kind != platform::EntryKind::Missing;
}

}  // namespace

QuarantineMoveOutcome quarantine_move_with_manifest(const std::vector<std::string>& paths) {
  const fs::path root = quarantine_root();
  const std::string base = format_time(platform::clock().wall_now(), "%Y%m%dT%H%M%SZ", TimeZone::Utc);

  (void)removal::restrict_to_owner_if_present(root);
  (void)seal_quarantine_root(root);

  QuarantineMoveOutcome out;
  // Leaves quarantineId unset, which tells threat_quarantine_run that there is nothing to record.
  auto fail_mkdir = [&](const std::string& why) {
    out.ok = false;
    out.summary = "Could not set this aside.";
    out.detail = why;
    out.command = "mkdir -p " + (root / utf8_path(base)).string();
    return out;
  };
  if (auto ec = platform::make_private_dir(root)) return fail_mkdir(ec.message());
  auto made = create_numbered_folder(root, base);
  if (!made) return fail_mkdir(made.error());
  // The name actually made can differ from base by a suffix such as "-2" when two runs fall in the
  // same second, so everything below uses id.
  const std::string id = *made;
  const fs::path folder = root / utf8_path(id);
  (void)removal::restrict_to_owner_if_present(folder);

  ThreatManifest manifest{id, record_time_now(), {}};
  // The folder is listed from the start; after that the manifest follows
  // every move, and what counts is whether its newest write landed.
  Status listed = write_threat_manifest(folder, manifest);

  std::vector<std::string> lines;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    if (is_protected_path(path)) {
      lines.push_back("REFUSED (SIP/system): " + path);
      continue;
    }
    if (!metadata_readable(path)) {
      lines.push_back("MISSING: " + path);
      continue;
    }
    // The index is the position in paths, not the number moved so far: if the second of three
    // paths is missing, the others use 0 and 2.
    const std::string name = quarantined_name(i, utf8_path(path));
    const fs::path destination = folder / utf8_path(name);
    auto moved = removal::vault_move_in(utf8_path(path), destination);
    if (!moved) {
      log_tagged("threat quarantine move failed", path, moved.error().message);
      lines.push_back("Could not quarantine " + path + ".");
      continue;
    }
    ++out.moved;
    lines.push_back("MOVED: " + path + " \u2192 " + destination.string());
    manifest.entries.push_back(ManifestEntry{path, name, record_time_now()});
    // Each write holds all entries so far, so a write that fails after the second move is made
    // good by one that lands after the third.
    listed = write_threat_manifest(folder, manifest);
  }
  if (!listed) {
    log_tagged("threat quarantine list update failed", (folder / "manifest.json").string(), listed.error());
    lines.emplace_back(kListUpdateFailed);
  }

  // One moved item is enough if the list was written. With none moved ok is false, but the id is
  // still set because the folder exists.
  out.ok = out.moved > 0 && listed.ok();
  out.summary = "Quarantined " + std::to_string(out.moved) + " item(s) to batch " + id + ".";
  out.detail = join(lines, "\n");
  out.command = "mv \u2192 " + folder.string();
  out.quarantineId = id;
  return out;
}

}  // namespace velk::quarantine
