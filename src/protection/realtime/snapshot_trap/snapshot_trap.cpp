/*
 * Copies a folder tree into a prepared destination and lists the copies in a manifest of SHA-256
 * lines. snapshot_trap_freeze drives a single folder walk whose callback makes a folder or clones
 * a file, hashes the clone through file_sha256_hex and appends its line. The caller owns the line
 * list and the counter, so what was gathered before an early end stays with it. Reaching a limit
 * ends the freeze without an error, while a folder, clone or digest that fails has its error
 * returned.
 */
#include "protection/realtime/snapshot_trap/snapshot_trap.h"

#include <velk/platform/file_ops.h>

#include "support/hash.h"
#include "velk/platform/folder_walk.h"

namespace velk::realtime {
namespace {

namespace fs = std::filesystem;

// In C++20 u8string() gives char8_t text, which does not convert to std::string, so the bytes are
// copied over one by one.
std::string utf8_name(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// An empty `relative` must not leave a leading slash: "" with a.txt gives "a.txt", while "docs"
// with a.txt gives "docs/a.txt".
std::string manifest_path(const std::string& relative, const fs::path& name) {
  std::string out = relative.empty() ? utf8_name(name) : relative + "/" + utf8_name(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

std::string hex_lower_32(std::span<const std::uint8_t, 32> digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    // The high nibble comes first: 0xAB gives digits[10] and digits[11], "ab".
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0xF];
  }
  return out;
}

velk::Result<std::string, std::error_code> file_sha256_hex(const fs::path& path) {
  platform::OpenedFile f = platform::open_regular_for_read(path);
  if (!f.ok()) return velk::Err{f.error};
  platform::advise_sequential(f.fd.get());
  Sha256 sha;
  std::array<std::uint8_t, kDigestReadBytes> buf{};
  for (;;) {
    std::error_code ec;
    const std::ptrdiff_t n = platform::read_some(f.fd.get(), buf, ec);  // retries interrupted reads
    if (n < 0) return velk::Err{ec};
    if (n == 0) break;
    // Only the n bytes just read are hashed, because a short read leaves bytes of an earlier one
    // in the rest of buf.
    sha.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  const Digest32 d = sha.finish();
  return hex_lower_32(d);
}

std::error_code snapshot_trap_freeze(const fs::path& source, const fs::path& destination, const std::string& relative,
                                     std::vector<std::string>& lines, std::uint64_t& counter, std::uint32_t depth) {
  // This check also keeps the unsigned subtraction for max_depth below from wrapping.
  if (depth >= kSnapshotMaxDepth || counter > kSnapshotMaxFiles) return {};
  // Depth first, a folder's entries right after it; links are never
  // followed (a link at `source` itself is); a folder that cannot be listed
  // is kept empty, as if its listing ended.
  platform::WalkOptions walk;
  walk.root_link = platform::Links::Followed;
  walk.links = platform::Links::NotFollowed;
  walk.max_depth = kSnapshotMaxDepth - depth;
  walk.errors = platform::WalkErrors::Skip;
  // The manifest path of the folder each level's entries are in.
  std::vector<std::string> folder_at{relative};
  // The walk's own result is discarded, so the callback sets this before it stops; it is the only
  // way an error gets out.
  std::error_code failed;
  (void)platform::FolderWalk(source, walk).run([&](const platform::WalkEntry& e) {
    if (counter > kSnapshotMaxFiles) return platform::WalkStep::Stop;
    const fs::path name = e.path.filename();
    const fs::path to = destination / e.relative;
    const std::string manifest = manifest_path(folder_at[e.depth - 1], name);
    platform::EntryKind kind = platform::EntryKind::Missing;
    // Gone or unreadable since the listing: passed over.
    if (platform::entry_kind(e.path, kind)) return platform::WalkStep::SkipFolder;
    if (kind == platform::EntryKind::Folder) {
      if ((failed = platform::make_private_dir(to))) return platform::WalkStep::Stop;
      // Entries directly in `source` have depth 1 and use folder_at[0]. With "docs" as `relative`,
      // the folder reports at depth 1 sets folder_at[1] to "docs/reports", which its entries at
      // depth 2 then read. The resize drops deeper paths left from a sibling folder.
      folder_at.resize(e.depth + 1);
      folder_at[e.depth] = manifest;
      return platform::WalkStep::Continue;
    }
    // Devices, FIFOs and sockets have no content to keep.
    if (kind != platform::EntryKind::Regular) return platform::WalkStep::SkipFolder;
    if ((failed = platform::clone_to_new_file(e.path, to))) return platform::WalkStep::Stop;
    // The copy is hashed, not the live file, so the line describes the frozen bytes even if the
    // source changes after the clone.
    auto digest = file_sha256_hex(to);
    if (!digest) {
      failed = digest.error();
      return platform::WalkStep::Stop;
    }
    lines.push_back(*digest + "  " + manifest);
    ++counter;
    // The 500th file lets the walk go on, and the 501st stops it.
    return counter > kSnapshotMaxFiles ? platform::WalkStep::Stop : platform::WalkStep::Continue;
  });
  return failed;
}

SnapshotBackendCapability vss_snapshot_capability() {
  return SnapshotBackendCapability{
      .statement = "Windows VSS CreateSnapshots + ACL lock against vssadmin/wmic delete \u2014 scaffolding only until "
                   "COM/VSS privilege path is wired (honest-absent).",
      .platform = "windows",
      .backend = "vss-acl-scaffold",
      .available = false};
}

}  // namespace velk::realtime
