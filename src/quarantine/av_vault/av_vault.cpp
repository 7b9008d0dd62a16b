/*
 * Moves one file that the scan blocks into the vault folder, and lists the copies there that no
 * ledger row names. A path goes through validation, scan, opening, hashing, copying, recording and
 * removal in that order, and a failed step returns its error text. The size, the digest and the
 * copy all come from one opened file, and the removal uses the same anchored handle. Copies,
 * "ledger.jsonl" and "evidence.jsonl" share the root, and a copy's file name is also its record
 * id, which is how copies and rows are matched. The copy is written before its row, so a copy
 * without a row marks an interrupted run.
 */
#include "quarantine/av_vault/av_vault.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>

#include "quarantine/path_guard/path_guard.h"
#include "scanning/av_service/av_service.h"
#include "support/anchored_file.h"
#include "support/clock.h"
#include "support/fault_point.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/paths.h"
#include "vantrel/engine/av_service.h"
#include "vantrel/engine/service_core.h"
#include "velk/base/hex.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::quarantine {

namespace fs = std::filesystem;

namespace {

// A link counts as an entry itself, so a dangling link at the path still reads as present.
bool present(const fs::path& p) { return platform::exists(p, platform::Links::NotFollowed); }

// The result is dropped because the callers are already returning an earlier error, and that is
// the one to report.
void discard(const fs::path& p) { (void)platform::remove_entry(p); }

// Copies the open file `from` into a new owner-only file `to` and makes it
// durable (the file and its folder entry) before the original is touched. A
// partial copy is removed.
std::error_code copy_into_vault(int from, const fs::path& to) {
  // Exclusive creation fails when the name is taken. That return comes before any discard, so a
  // file already there is neither overwritten nor removed.
  platform::OpenedFile out = platform::create_exclusive(to, 0600);
  if (!out.ok()) return out.error;
  // 1 << 16 is 65,536 bytes, so memory use stays fixed: a 64 MiB file goes through in 1,024 full
  // pieces.
  std::vector<std::uint8_t> buf(1 << 16);
  std::error_code ec = stream_open_file(from, buf, [&](std::span<const std::uint8_t> piece) {
    return platform::write_all(out.fd.get(), piece);
  });
  if (!ec) ec = platform::sync_file(out.fd.get());
  // The close runs even after a failure, but its error is kept only when nothing failed before it,
  // so the first cause is what the caller sees.
  if (auto close_ec = out.fd.close(); !ec) ec = close_ec;
  if (!ec) ec = platform::sync_dir(to.parent_path());
  if (ec) discard(to);
  return ec;
}

std::string nanos_now() { return std::to_string(unix_now_ns()); }

// The names the worker gives copies: decimal nanoseconds, "-", 12 lower-case
// hexadecimal digits.
bool is_copy_name(std::string_view name) {
  // "1700000000000000000-0123456789ab" has its dash at 19 and a size of 32, which is 19 + 13: the
  // dash and twelve digits. A second dash would fall in the hexadecimal part and fail there.
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || name.size() != dash + 13) return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash), digit) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dash) + 1, name.end(), hex);
}

}  // namespace

fs::path av_quarantine_root() { return paths::av_quarantine_root(); }

velk::Result<fs::path> ensure_av_quarantine_root() {
  fs::path root = av_quarantine_root();
  if (auto ec = platform::make_private_dir(root)) return velk::err(ec.message());
  return root;
}

velk::Result<fs::path> av_quarantine_evidence_path() {
  auto file = engine::ensure_file(av_quarantine_root() / "evidence.jsonl");
  if (!file) return velk::err(file.error().display());
  return std::move(*file);
}

velk::Result<engine::VaultQuarantineRecord> quarantine_av_path(std::string_view given) {
  auto source = validate_quarantine_source(given);
  if (!source) return velk::err(source.error());
  const fs::path path = *source;

  auto scanned = scanning::av_service_scan(path);
  if (!scanned) return velk::err(scanned.error());
  std::string rule;
  if (std::holds_alternative<engine::ScanClean>(*scanned)) return velk::err("refuse quarantine on allow verdict");
  if (const auto* unknown = std::get_if<engine::ScanInconclusive>(&*scanned)) {
    return velk::err("refuse quarantine on unknown verdict: " + unknown->message);
  }
  // std::get throws on any other alternative, so a further verdict type would need its own return
  // above this line.
  const auto& blocked = std::get<engine::ScanPrevention>(*scanned);
  // Only the first rule is recorded; when the list is empty the reason takes its place.
  rule = blocked.rules.empty() ? blocked.reason : blocked.rules.front();

  auto root = ensure_av_quarantine_root();
  if (!root) return velk::err(root.error());
  auto evidence = av_quarantine_evidence_path();
  if (!evidence) return velk::err(evidence.error());

  // The file's own metadata: a link (also the one the caller named, which
  // the canonical form has already resolved) is not a regular file.
  platform::EntryKind own = platform::EntryKind::Missing;
  if (const std::error_code ec = platform::kind(path, platform::Links::NotFollowed, own)) return velk::err(ec.message());
  platform::EntryKind named = platform::EntryKind::Missing;
  // An error while looking at the caller's spelling does not refuse by itself; only a link found
  // there does.
  const std::error_code named_ec = platform::kind(utf8_path(given), platform::Links::NotFollowed, named);
  if (own != platform::EntryKind::Regular || (!named_ec && named == platform::EntryKind::Link)) {
    return velk::err("quarantine refused: not a regular file");
  }
  fs::path absolute_path;
  if (const std::error_code ec = platform::absolute(path, absolute_path)) return velk::err(ec.message());
  // From here on every step acts on the file opened now, through its folder
  // reached without following a link, and the guard judges what was opened:
  // a folder on the path swapped for a link meanwhile changes nothing.
  auto opened = open_anchored(absolute_path);
  if (!opened) {
    if (opened.error() == std::errc::too_many_symbolic_link_levels) {
      return velk::err("refused quarantine source (link on the path): " + path.string());
    }
    return velk::err(opened.error().message());
  }
  const AnchoredFile& file = *opened;
  // Asked again of the opened file, because the entry may have changed since its kind was read by
  // path.
  if (!file.info.regular) return velk::err("quarantine refused: not a regular file");
  if (is_protected_path(file.real.string())) {
    return velk::err("refused quarantine source (forbidden): " + file.real.string());
  }
  const std::uint64_t size = file.info.size;
  // Exactly 67,108,864 bytes still passes; one byte more is refused before any hashing or copying.
  if (size > kAvVaultMaxBytes) return velk::err("quarantine refused: over 64 MiB and not hashed");

  auto digest = sha256_of_open_file(file.fd.get());
  if (!digest) return velk::err(path.string() + ": " + digest.error().message());
  const std::string sha = to_hex(*digest);
  // At 1700000000000000000 ns a digest starting "9f86d081884c" gives
  // "1700000000000000000-9f86d081884c". The time keeps two items of equal content apart.
  // is_copy_name checks this format, so the two must change together.
  const std::string id = nanos_now() + "-" + sha.substr(0, 12);
  const fs::path vault_path = *root / utf8_path(id);

  // Written ahead: the copy, then its row, and only then is the original
  // removed, so that a process ended at any step leaves the original in
  // place or a row that finds its copy.
  if (auto copy_ec = copy_into_vault(file.fd.get(), vault_path)) return velk::err(copy_ec.message());
  // Read back from the vault and compared with the source's digest, which catches a bad write as
  // well as a source that changed between hashing and copying.
  auto copy_sha = engine::sha256_file_hex(vault_path);
  if (!copy_sha) {
    discard(vault_path);
    return velk::err(copy_sha.error().display());
  }
  if (*copy_sha != sha) {
    discard(vault_path);
    return velk::err(present(path) ? "vault hash mismatch; original left in place" : "vault hash mismatch");
  }
  fault_point("quarantine.copy-written");

  engine::VaultQuarantineRecord record;
  record.id = id;
  record.originalPath = path.string();
  record.vaultPath = vault_path.string();
  record.sha256 = sha;
  record.sizeBytes = size;
  // The flags are restored, then deleted; both are false for an item just stored.
  record.status = engine::quarantine_status_word(false, false);
  record.detector = std::string(engine::kServiceCoreName);
  record.verdict = "block";
  record.rule = rule;
  // Without a row the copy could not be found by id, so it is discarded; the original has not been
  // touched yet.
  if (auto appended = engine::vault_record_append(*root, record); !appended) {
    discard(vault_path);
    return velk::err(appended.error());
  }
  fault_point("quarantine.row-written");

  if (const std::error_code removed = remove_anchored(file)) {
    // The item's newest row says what became of the copy.
    engine::VaultQuarantineRecord discarded = record;
    // The deleted row goes in before the copy is discarded, so a process ended between the two
    // does not leave a live row whose copy is gone.
    discarded.deleted = true;
    discarded.status = engine::quarantine_status_word(false, true);
    (void)engine::vault_record_append(*root, discarded);
    discard(vault_path);
    const std::string why =
        removed == std::errc::operation_canceled ? "replaced while it was copied" : removed.message();
    return velk::err("original not removed (" + why + "); vault copy discarded");
  }
  fault_point("quarantine.original-removed");
  // The copy and its row stay on this failure: the opened original is already removed, and the
  // copy may be all that is left of it. The evidence row comes after this check because it states
  // original_absent=true.
  if (present(path)) return velk::err("postcondition failed: original still present");

  (void)engine::ledger_append(*evidence, fmt::format("quarantine id={} sha256={} verdict={} rule={} original_absent=true",
                                                     id, sha, record.verdict, rule));
  return record;
}

std::vector<fs::path> av_vault_unrecorded_copies() {
  std::vector<fs::path> out;
  const fs::path root = av_quarantine_root();
  std::set<std::string> ids;
  // Read without a size limit, since an id missed here would make a recorded copy look unrecorded.
  // If the ledger cannot be read, every entry with a copy name is listed.
  if (auto text = read_file_bounded(root / "ledger.jsonl", UINT64_MAX)) {
    for (std::string_view line : velk::split(*text, '\n')) {
      if (auto r = engine::parse_vault_record_line(line)) ids.insert(r->id);
    }
  }
  (void)platform::list_folder(root, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
    const std::string name = e.name.string();
    if (is_copy_name(name) && ids.count(name) == 0) out.push_back(root / e.name);
    return true;
  });
  // Folder order is not defined. Ids begin with the time, so names with equally long times sort
  // oldest first.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velk::quarantine
