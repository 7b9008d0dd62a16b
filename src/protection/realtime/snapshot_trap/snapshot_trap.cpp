#include "protection/realtime/snapshot_trap/snapshot_trap.h"

#include <velk/platform/file_ops.h>

#include "support/hash.h"

namespace velk::realtime {
namespace {

namespace fs = std::filesystem;

std::string utf8_name(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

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
    sha.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  const Digest32 d = sha.finish();
  return hex_lower_32(d);
}

std::error_code snapshot_trap_freeze(const fs::path& source, const fs::path& destination, const std::string& relative,
                                     std::vector<std::string>& lines, std::uint64_t& counter, std::uint32_t depth) {
  if (depth >= kSnapshotMaxDepth || counter > kSnapshotMaxFiles) return {};
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the rest of the listing cannot be had: as if it ended
    if (counter > kSnapshotMaxFiles) return {};
    const fs::path from = it->path();
    const fs::path name = from.filename();
    const fs::path to = destination / name;
    platform::EntryKind kind = platform::EntryKind::Missing;
    if (platform::entry_kind(from, kind)) continue;  // gone or unreadable since the listing
    if (kind == platform::EntryKind::Folder) {
      if (auto e = platform::make_private_dir(to)) return e;
      if (auto e = snapshot_trap_freeze(from, to, manifest_path(relative, name), lines, counter, depth + 1)) return e;
      continue;
    }
    // Links are never followed; devices, FIFOs and sockets have no content to keep.
    if (kind != platform::EntryKind::Regular) continue;
    if (auto e = platform::clone_to_new_file(from, to)) return e;
    auto digest = file_sha256_hex(to);
    if (!digest) return digest.error();
    lines.push_back(*digest + "  " + manifest_path(relative, name));
    ++counter;
    if (counter > kSnapshotMaxFiles) return {};
  }
  return {};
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
