/*
 * Keeps a set of decoy files and a JSON record of each one's path and SHA-256, so that a later
 * change to a decoy can be noticed. Loading reads the record into a DecoySet, and planting adds to
 * that set, saving it before each new file is created. The damage count then reads every recorded
 * file again and compares digests. Saving goes through a temporary file and a rename, so the
 * record on disk is replaced whole. The honey token methods at the end only answer that the
 * feature is not available.
 */
#include "velk/mosk/decoys.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "support/files.h"
#include "support/hash.h"
#include "velk/base/hex.h"
#include "velk/base/text.h"
#include "velk/mosk/runtime.h"
#include "velk/platform/file_ops.h"
#include "velk/base/paths.h"

namespace velk::mosk {
namespace {

namespace fs = std::filesystem;

// The record as "decoys.json" holds it.
struct DecoyLine {
  std::string path;
  std::string sha256;
};

}  // namespace
}  // namespace velk::mosk

// The specialization must be declared before decode_text and encode_pretty are first used on a
// DecoyLine, and outside velk::mosk, which is why the namespaces close above it and open again
// below.
template <>
struct velk::json::RecordShape<velk::mosk::DecoyLine> {
  static constexpr std::string_view name = "DecoyRecord";
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields =
      std::tuple{field("path", &velk::mosk::DecoyLine::path), field("sha256", &velk::mosk::DecoyLine::sha256)};
};

namespace velk::mosk {
namespace {

std::string text_of(const std::error_code& ec) { return ec.message(); }

// The file's name with its extension replaced by "tmp".
fs::path tmp_sibling(const fs::path& file) {
  // For "decoys.json" this gives "decoys.tmp" in the same folder, so the later replace stays
  // within one folder.
  fs::path tmp = file;
  tmp.replace_extension("tmp");
  return tmp;
}

}  // namespace

std::string content_sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  const Digest32 d = h.finish();
  return to_hex(std::span<const std::uint8_t>(d.data(), d.size()));
}

std::string content_sha256_hex(std::string_view bytes) { return sha256_hex(bytes); }

// Text that does not decode gives an empty set that still carries its file path, so the caller can
// fill it and save it.
DecoySet parse_decoys(std::string_view json, fs::path file) {
  DecoySet set{.file = std::move(file), .records = {}};
  auto lines = json::decode_text<std::vector<DecoyLine>>(json);
  if (!lines) return set;
  for (DecoyLine& line : *lines) {
    fs::path p = utf8_path(line.path);
    // When two lines name the same path, the later one wins.
    set.records.insert_or_assign(p, DecoyRecord{.path = p, .sha256 = std::move(line.sha256)});
  }
  return set;
}

// A file that cannot be read within the size bound counts as no decoys recorded, not as an error,
// so opening the runtime goes on.
DecoySet load_decoys(const fs::path& file) {
  auto text = read_file_bounded(file, kDecoysFileMaxBytes);
  if (!text) return DecoySet{.file = file, .records = {}};
  return parse_decoys(*text, file);
}

// The order is write, flush, close, replace: the old record stays in place until the new bytes are
// flushed, and a failure at any step removes the temporary file and returns that step's message.
Status save_decoys(const DecoySet& set) {
  if (const std::error_code ec = platform::make_private_dir(set.file.parent_path())) return err(text_of(ec));
  std::vector<DecoyLine> lines;
  lines.reserve(set.records.size());
  for (const auto& [path, record] : set.records) {  // map order: sorted by path
    const std::string text = record.path.string();
    // Checked before the temporary file is touched, so one bad path fails the whole save and
    // leaves the old record as it was.
    if (!is_valid_utf8(text)) return err("path contains invalid UTF-8 characters");
    lines.push_back(DecoyLine{.path = text, .sha256 = record.sha256});
  }
  const std::string bytes = lines.empty() ? std::string("[]") : json::encode_pretty(lines);
  const fs::path tmp = tmp_sibling(set.file);
  (void)platform::remove_file(tmp);
  // The file is created exclusively, so a leftover from an interrupted save has to be removed
  // first or every later save would fail here.
  platform::OpenedFile out = platform::create_exclusive(tmp, 0600);
  if (!out.ok()) return err(text_of(out.error));
  std::error_code ec = platform::write_all(out.fd.get(), bytes);
  if (!ec) ec = platform::sync_file(out.fd.get());
  // The close runs even after a failed write or flush, but its error is kept only when there was
  // no earlier one.
  if (const std::error_code closed = out.fd.close(); !ec) ec = closed;
  if (!ec) ec = platform::replace_file(tmp, set.file);
  if (ec) {
    (void)platform::remove_file(tmp);
    return err(text_of(ec));
  }
  return {};
}

// Compares the path as it is written and does not ask the file system, so another spelling of the
// same file is not found.
bool is_decoy(const DecoySet& set, const fs::path& path) { return set.records.contains(path); }

// Adds one decoy per extension to each protected root that is a folder, and returns just the paths
// created by this call. Roots that are missing or cannot be examined are skipped.
Result<std::vector<fs::path>> plant_decoys(MoskRuntime& runtime) {
  const std::string digest = content_sha256_hex(kDecoyContent);
  DecoySet& set = runtime.decoys;
  std::vector<fs::path> created;
  for (const fs::path& root : runtime.config.protected_roots) {
    platform::EntryKind kind = platform::EntryKind::Missing;
    if (platform::entry_kind(root, kind) || kind != platform::EntryKind::Folder) continue;
    for (std::string_view ext : kDecoyExtensions) {
      const fs::path path = root / utf8_path(std::string(kDecoyPrefix) + std::string(ext));
      // A recorded path is not planted again even when its file is gone, so the loss still shows
      // in damaged_decoy_count.
      if (set.records.contains(path)) continue;
      set.records.insert_or_assign(path, DecoyRecord{.path = path, .sha256 = digest});
      // The record reaches the disk before the file exists. Were the order reversed, a stop in
      // between would leave a decoy that no record knows and that would pass for a user's file.
      if (auto saved = save_decoys(set); !saved) return err(saved.error());
      platform::OpenedFile file = platform::create_exclusive(path, 0644);
      if (!file.ok()) {
        set.records.erase(path);
        auto saved = save_decoys(set);
        // A file that was already there is not ours: its record is taken back, the file stays
        // untouched, and planting goes on with the next extension.
        if (file.error == std::errc::file_exists) {
          if (!saved) return err(saved.error());
          continue;
        }
        if (!saved) return err(saved.error());
        return err(text_of(file.error));
      }
      if (const std::error_code ec = platform::write_all(file.fd.get(), kDecoyContent)) {
        (void)file.fd.close();
        return err(text_of(ec));
      }
      if (const std::error_code ec = file.fd.close()) return err(text_of(ec));
      created.push_back(path);
    }
  }
  return created;
}

// A decoy counts as damaged when it cannot be read within the bound, which includes a missing
// file, or when its digest differs from the recorded one. A single one turns the health in
// mosk_status_of to "degraded".
std::size_t damaged_decoy_count(const DecoySet& set) {
  std::size_t damaged = 0;
  for (const auto& [path, record] : set.records) {
    auto bytes = read_file_bounded(path, kDecoyReadMaxBytes - 1, platform::ReadWait::NoWait);
    if (!bytes || content_sha256_hex(*bytes) != record.sha256) ++damaged;
  }
  return damaged;
}

ProcessControlResult HoneyTokenPlaceholder::bait(std::uint32_t, const fs::path&, std::uint64_t) {
  return Err{ProcessControlError::unsupported(std::string(kHoneyTokensNotBuilt))};
}

// With no tokens in existence, protect_write skips files on the strength of is_decoy alone.
bool HoneyTokenPlaceholder::is_token(const fs::path&) const { return false; }

}  // namespace velk::mosk
