#include "fleet/remediation/fleet_actions.h"

#include <array>
#include <limits>
#include <system_error>

#include <velk/platform/file_ops.h>

#include "protection/realtime/snapshot_trap/snapshot_trap.h"
#include "support/hash.h"
#include "vantrel/engine/av_service.h"
#include "velk/base/hex.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"

namespace velk::fleet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestName = "MANIFEST.sha256";
// A manifest lists at most a few hundred files; far more is not one.
constexpr std::uint64_t kMaxManifestBytes = 16ull << 20;

SnapshotRestoreResult restore_answer(bool ok, std::string_view backend, std::optional<std::string> path,
                                     std::string detail) {
  return SnapshotRestoreResult{ok, std::string(backend), std::move(path), std::move(detail)};
}

bool component_ok(std::string_view c) {
  return !c.empty() && c != "." && c != ".." && c.find('\0') == std::string_view::npos;
}

// The components of a manifest path ("/" or "\" between them), or nothing
// when the path could leave its folder.
std::optional<std::vector<std::string>> relative_components(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || rel[i] == '/' || rel[i] == '\\') {
      const std::string_view c = rel.substr(start, i - start);
      if (!component_ok(c)) return std::nullopt;
      // A drive ("C:") or a stream name has no place in a relative path.
      if (c.find(':') != std::string_view::npos) return std::nullopt;
      out.emplace_back(c);
      start = i + 1;
    }
  }
  return out;
}

// An entry below a folder reached without links: the folder of its last
// component, opened, and that component.
struct AnchoredEntry {
  platform::DirHandle folder;
  std::string name;
};

// Walks `parts` but the last below `top`, each step a folder opened without
// following a link (created when `create`).
Result<AnchoredEntry, std::error_code> walk(const fs::path& top, const std::vector<std::string>& parts, bool create) {
  fs::path dir = top;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) dir /= parts[i];
  platform::OpenedDir opened =
      platform::open_dir_nofollow(dir, create ? platform::MissingDirs::Create : platform::MissingDirs::Fail);
  if (!opened.ok()) return Err{opened.error};
  return AnchoredEntry{std::move(opened.dir), parts.back()};
}

std::string error_text(const std::error_code& ec) {
  if (ec == std::errc::too_many_symbolic_link_levels) return "is a link";
  if (ec == std::errc::not_a_directory) return "lies below something that is not a folder";
  return ec.message();
}

// Opens data/<relative> as a regular file reached without links. The error
// text names the entry.
Result<platform::UniqueFd> open_source(const fs::path& data, const ManifestEntry& entry,
                                       const std::vector<std::string>& parts) {
  auto where = walk(data, parts, false);
  std::error_code ec;
  platform::UniqueFd fd;
  if (where.ok()) {
    platform::OpenedFile f = platform::open_at_for_read(where->folder, where->name);
    if (f.ok()) {
      platform::FileInfo info;
      ec = platform::stat_fd(f.fd.get(), info);
      if (!ec && !info.regular) return err("freeze entry " + entry.relative + " is not a regular file");
      fd = std::move(f.fd);
    } else {
      ec = f.error;
    }
  } else {
    ec = where.error();
  }
  if (ec == std::errc::no_such_file_or_directory) {
    return err("missing freeze file " + path_utf8(data / utf8_path(entry.relative)));
  }
  if (ec) return err("freeze entry " + entry.relative + " " + error_text(ec));
  return fd;
}

// Copies the open source into a new temporary beside the target, checks
// that what was copied still has the verified digest, and puts it in place.
Status copy_verified(int source, const AnchoredEntry& target, const ManifestEntry& entry) {
  platform::OpenedFile tmp;
  std::string tmp_name;
  for (int i = 0; i < 100 && !tmp.ok(); ++i) {
    tmp_name = "." + target.name + ".velk-restore-" + std::to_string(i) + ".tmp";
    tmp = platform::create_exclusive_at(target.folder, tmp_name, 0600);
    if (!tmp.ok() && tmp.error != std::errc::file_exists) break;
  }
  if (!tmp.ok()) return err("restored entry " + entry.relative + ": " + error_text(tmp.error));
  Sha256 hash;
  std::array<std::uint8_t, 1 << 16> buffer{};
  std::uint64_t offset = 0;
  std::error_code ec;
  for (;;) {
    const std::ptrdiff_t n = platform::read_at(source, buffer, offset, ec);
    if (n < 0) break;
    if (n == 0) break;
    const std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n));
    hash.update(piece);
    if ((ec = platform::write_all(tmp.fd.get(), piece))) break;
    offset += static_cast<std::uint64_t>(n);
  }
  if (!ec) ec = platform::sync_file(tmp.fd.get());
  tmp.fd.reset();
  if (!ec && to_hex(hash.finish()) != entry.digest) {
    (void)platform::remove_at(target.folder, tmp_name);
    return err("freeze file " + entry.relative + " changed during the restore; it was not copied");
  }
  if (!ec) ec = platform::replace_at(target.folder, tmp_name, target.name);
  if (ec) {
    (void)platform::remove_at(target.folder, tmp_name);
    return err("restored entry " + entry.relative + ": " + error_text(ec));
  }
  return {};
}

struct VerifiedEntry {
  ManifestEntry entry;
  std::vector<std::string> parts;
};

}  // namespace

PolicyApplyResult apply_policy_update(FleetRemediationState& state, const PolicyUpdate& update) {
  PolicyApplyResult out;
  {
    // 1.-4.
    auto io = state.io_velocity.lock();
    if (!io.ok()) {
      out.detail = io.error();
      return out;
    }
    if (update.docWriteThreshold) {
      (*io)->doc_write_threshold = std::max<std::uint64_t>(*update.docWriteThreshold, 1);
      out.applied.push_back("io_velocity.doc_write_threshold=" + std::to_string(*update.docWriteThreshold));
    }
    if (update.ransomExtThreshold) {
      (*io)->ransom_ext_threshold = std::max<std::uint64_t>(*update.ransomExtThreshold, 1);
      out.applied.push_back("io_velocity.ransom_ext_threshold=" + std::to_string(*update.ransomExtThreshold));
    }
  }
  {
    // 5.-9.
    auto guard = state.folder_guard.lock();
    if (!guard.ok()) {
      out.detail = guard.error();
      return out;
    }
    auto as_paths = [](const std::vector<std::string>& list) {
      std::vector<fs::path> paths;
      paths.reserve(list.size());
      for (const std::string& p : list) paths.push_back(utf8_path(p));
      return paths;
    };
    if (update.protectedRoots) {
      (*guard)->protected_roots = as_paths(*update.protectedRoots);
      out.applied.push_back("folder_guard.protected_roots=" + std::to_string(update.protectedRoots->size()));
    }
    if (update.allowlist) {
      (*guard)->allowlist = as_paths(*update.allowlist);
      out.applied.push_back("folder_guard.allowlist=" + std::to_string(update.allowlist->size()));
    }
    if (update.liveFolderEnforcement) {
      (*guard)->live_enforcement = *update.liveFolderEnforcement;
      out.applied.push_back(std::string("folder_guard.live_enforcement=") +
                            (*update.liveFolderEnforcement ? "true" : "false"));
    }
  }
  // 10.
  out.ok = !out.applied.empty();
  out.detail = out.ok ? "policy patch applied locally (no outbound)" : "no policy fields supplied";
  return out;
}

FleetKillResult fleet_kill_pid(std::uint32_t pid, bool confirmed) {
  if (!confirmed) {
    return FleetKillResult{false, pid, "refuse",
                           "Refused: confirmed=false. Kill PID requires explicit ConfirmModal acknowledgement "
                           "(core-enforced)."};
  }
  if (pid == 0) return FleetKillResult{false, pid, "refuse", "Refused: pid=0"};
  const engine::ResponseRefusal refusal = engine::kill_not_admitted(pid);
  return FleetKillResult{false, pid, refusal.action, refusal.reason};
}

Result<std::vector<ManifestEntry>> parse_snapshot_manifest(std::string_view text) {
  std::vector<ManifestEntry> out;
  for (std::string_view raw : split(text, '\n')) {
    const std::string_view line = trim_ascii(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t gap = line.find("  ");
    if (gap == std::string_view::npos || gap == 0) return err(std::string("bad manifest line"));
    ManifestEntry e{std::string(line.substr(0, gap)), std::string(line.substr(gap + 2))};
    if (e.relative.empty() || !relative_components(e.relative)) return err(std::string("bad manifest line"));
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<fs::path> newest_freeze_folder(const fs::path& root) {
  std::optional<fs::path> best;
  std::int64_t best_time = std::numeric_limits<std::int64_t>::min();
  const std::error_code ec = platform::list_folder(root, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
    const std::string name = path_utf8(e.name);
    if (e.kind != platform::EntryKind::Folder || !name.starts_with("snap-")) return true;
    const fs::path folder = root / e.name;
    platform::EntryKind manifest = platform::EntryKind::Missing;
    if (platform::entry_kind(folder / kManifestName, manifest) || manifest == platform::EntryKind::Missing) return true;
    platform::FileInfo info;
    if (platform::stat_path(folder, info)) return true;
    if (info.mtime >= best_time) {
      best_time = info.mtime;
      best = folder;
    }
    return true;
  });
  if (ec) return std::nullopt;
  return best;
}

SnapshotRestoreResult fleet_restore_snapshot(FleetRemediationState& state, const std::optional<std::string>& snapshot_path,
                                             bool confirmed) {
  // 1.
  if (!confirmed) {
    return restore_answer(false, "none", std::nullopt,
                          "Refused: confirmed=false. Restore snapshot requires explicit ConfirmModal acknowledgement "
                          "(core-enforced).");
  }
  // 2. Held until the answer is built.
  auto controller = state.snapshot_controller.lock();
  if (!controller.ok()) return restore_answer(false, "none", std::nullopt, controller.error());
  // 3. The folder.
  fs::path folder;
  if (snapshot_path) {
    folder = utf8_path(*snapshot_path);
  } else if (auto newest = newest_freeze_folder((*controller)->freeze_dir)) {
    folder = *newest;
  } else {
    return restore_answer(false, realtime::vss_snapshot_capability().backend, std::nullopt,
                          "No SnapshotTrap freeze directory found \xE2\x80\x94 Unavailable (honest-absent)");
  }
  const std::string shown = path_utf8(folder);
  auto integrity = [&](std::string reason) {
    return restore_answer(false, "snapshot-trap", shown, "integrity check failed: " + std::move(reason));
  };
  // 4. Verify. The folder itself is resolved once; below it nothing is
  // reached through a link.
  fs::path top;
  if (std::error_code ec = platform::canonical_path(folder, top)) {
    if (ec == std::errc::no_such_file_or_directory) return integrity("manifest missing");
    return integrity(path_utf8(folder) + ": " + ec.message());
  }
  platform::OpenedDir snap = platform::open_dir_nofollow(top);
  if (!snap.ok()) return integrity(path_utf8(folder) + ": " + error_text(snap.error));
  platform::OpenedFile manifest_file = platform::open_at_for_read(snap.dir, std::string(kManifestName));
  if (!manifest_file.ok()) {
    if (manifest_file.error == std::errc::no_such_file_or_directory) return integrity("manifest missing");
    return integrity(std::string(kManifestName) + " " + error_text(manifest_file.error));
  }
  std::string text;
  {
    platform::FileInfo info;
    std::error_code ec = platform::stat_fd(manifest_file.fd.get(), info);
    if (!ec && !info.regular) return integrity(std::string(kManifestName) + " is not a regular file");
    if (!ec && info.size > kMaxManifestBytes) return integrity(std::string(kManifestName) + " is too large");
    std::array<std::uint8_t, 1 << 16> buffer{};
    std::uint64_t offset = 0;
    while (!ec) {
      const std::ptrdiff_t n = platform::read_at(manifest_file.fd.get(), buffer, offset, ec);
      if (n <= 0) break;
      text.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
      if (text.size() > kMaxManifestBytes) return integrity(std::string(kManifestName) + " is too large");
    }
    if (ec) return integrity(ec.message());
  }
  auto entries = parse_snapshot_manifest(text);
  if (!entries.ok()) return integrity(entries.error());
  const fs::path data = top / "data";
  std::vector<VerifiedEntry> verified;
  verified.reserve(entries->size());
  for (ManifestEntry& e : *entries) {
    std::vector<std::string> parts = *relative_components(e.relative);
    auto fd = open_source(data, e, parts);
    if (!fd.ok()) return integrity(fd.error());
    auto digest = sha256_of_open_file(fd->get());
    if (!digest.ok()) return integrity(e.relative + ": " + digest.error().message());
    if (to_hex(*digest) != e.digest) return integrity("digest mismatch for " + e.relative);
    verified.push_back({std::move(e), std::move(parts)});
  }
  // 5. Copy exactly the verified list.
  const fs::path restored = top / "restored";
  std::uint64_t copied = 0;
  for (const VerifiedEntry& v : verified) {
    auto fd = open_source(data, v.entry, v.parts);
    if (!fd.ok()) return restore_answer(false, "snapshot-trap", shown, fd.error());
    auto target = walk(restored, v.parts, true);
    if (!target.ok()) {
      return restore_answer(false, "snapshot-trap", shown,
                            "restored entry " + v.entry.relative + " " + error_text(target.error()));
    }
    if (Status s = copy_verified(fd->get(), *target, v.entry); !s.ok()) {
      return restore_answer(false, "snapshot-trap", shown, s.error());
    }
    if (copied != std::numeric_limits<std::uint64_t>::max()) ++copied;
  }
  // 6./7.
  if (copied == 0) return restore_answer(false, "snapshot-trap", shown, "manifest empty \xE2\x80\x94 nothing to restore");
  return restore_answer(true, "snapshot-trap-hardlink-restore", shown,
                        "restored " + std::to_string(copied) + " files from freeze snapshot");
}

}  // namespace velk::fleet
