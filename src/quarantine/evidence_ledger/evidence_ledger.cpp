/*
 * Keeps a ledger of JSON lines in which each entry's hash covers its content, its id and the hash
 * of the entry before it. An append holds a process-wide mutex and a lock file while it reads the
 * ledger, compacts it if it has grown too long, and adds one synced line that links to the last
 * entry. Compaction saves the removed rows in an archive first, then replaces the ledger with a
 * new marker followed by the kept rows, hashed again from that marker. Loading takes neither lock
 * and returns just the entries it can decode.
 */
#include "quarantine/evidence_ledger/evidence_ledger.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>

#include "support/clock.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/lock_file.h"
#include "support/paths.h"
#include "support/version.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"

namespace velk::evidence {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLedgerFile = "evidence.jsonl";
constexpr std::string_view kLockFile = "evidence.lock";
constexpr std::string_view kProbeFile = ".write_probe";
// Compaction starts when a read finds 500 or more entries.
constexpr std::size_t kCompactAbove = 499;
// With the new marker, 498 kept rows make 499, and the append that set off the compaction brings
// the file to 500.
constexpr std::size_t kKeptRows = 498;
constexpr std::size_t kKeptMarkers = 15;
constexpr std::size_t kKeptArchives = 5;
// A ledger is kept near 500 lines; a file far beyond that is not read whole.
constexpr std::uint64_t kMaxLedgerBytes = 64ull << 20;

// What the hash covers: the content, then the id, then the previous hash.
struct HashedEntry {
  EvidenceLedgerBody body;
  std::string id;
  std::string prevHash;
};

// The ledger file as read: the entries, and every line that is not one of
// them (unparsable lines, and everything from the first line that is not
// UTF-8 on), byte for byte with their line ends.
struct LedgerRead {
  std::vector<EvidenceLedgerEntry> entries;
  std::string unread;
};

LedgerRead parse_ledger(std::string_view text) {
  LedgerRead out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    // The last line may lack its line feed; it then runs to the end of the text.
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view raw = text.substr(pos, end - pos);
    std::string_view line = raw;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Reading stops here for good. If the second of three lines is not UTF-8, only the first
    // becomes an entry and the other two go to unread, even if the third is well formed.
    if (!is_valid_utf8(line)) {
      out.unread.append(text.substr(pos));
      if (!out.unread.ends_with('\n')) out.unread.push_back('\n');
      break;
    }
    const std::string_view trimmed = trim_unicode_white_space(line);
    // Blank lines are dropped and appear in neither result.
    if (!trimmed.empty()) {
      if (auto e = decode_evidence_ledger_entry(trimmed)) {
        out.entries.push_back(std::move(*e));
      } else {
        out.unread.append(raw);
        // A line feed is added if missing, so whatever is appended next starts on its own line.
        if (!out.unread.ends_with('\n')) out.unread.push_back('\n');
      }
    }
    pos = end;
  }
  return out;
}

// A missing file reads as an empty ledger; any other failure is the error.
Result<LedgerRead> read_ledger(const fs::path& path) {
  // Links are not followed, so a link whose target is gone still counts as present and goes on to
  // the read instead of passing for an empty ledger.
  if (!platform::exists(path, platform::Links::NotFollowed)) return LedgerRead{};
  auto text = read_file_bounded(path, kMaxLedgerBytes);
  if (!text) return err(text.error());
  return parse_ledger(*text);
}

std::string entry_line(const EvidenceLedgerEntry& e) { return encode_evidence_ledger_entry(e) + "\n"; }

std::string os_text(std::error_code ec) { return ec.message(); }

// The archive of one compaction, created beside the ledger under a name no
// other archive has: when this millisecond's name is taken, the next one's.
Result<std::string> write_archive(const fs::path& folder, std::string_view bytes) {
  auto when = platform::clock().wall_now();
  // A thousand attempts cover one second of names; after that the caller gets file_exists.
  for (int attempt = 0; attempt < 1000; ++attempt, when += std::chrono::milliseconds(1)) {
    const std::string name =
        std::string(kArchivePrefix) + format_time(when, "%Y%m%dT%H%M%S%.3fZ", TimeZone::Utc) + std::string(kArchiveSuffix);
    const fs::path target = folder / utf8_path(name);
    // Only a shortcut that avoids staging a file in vain. The name can still be taken afterwards,
    // so place_new() below decides.
    if (platform::exists(target, platform::Links::NotFollowed)) continue;
    auto staged = StagedFile::create(folder / utf8_path(name + ".tmp"), 0600);
    if (!staged) return err(os_text(staged.error()));
    if (auto e = staged->write(bytes)) return err(os_text(e));
    if (auto e = staged->finish()) return err(os_text(e));
    const std::error_code placed = staged->place_new(target);
    if (placed == std::errc::file_exists) continue;
    if (placed) return err(os_text(placed));
    // The bare name is returned, not the path, since this is what the marker records.
    return name;
  }
  return err(os_text(std::make_error_code(std::errc::file_exists)));
}

Status prune_archives(const fs::path& folder) {
  // Only whether the folder can be listed: the first entry ends the probe.
  if (const std::error_code ec =
          platform::list_folder(folder, platform::ListFolderLink::Follow, [](const platform::ListedEntry&) { return false; })) {
    return err(os_text(ec));
  }
  std::vector<fs::path> archives = list_archive_files(folder);
  // The names differ only in a fixed-width UTC time, so sorting them puts the oldest first.
  std::sort(archives.begin(), archives.end());
  // Adding on the left avoids an unsigned subtraction that would wrap with fewer than five
  // archives. With seven, indexes 0 and 1 are removed. An archive that cannot be deleted does not
  // stop the compaction.
  for (std::size_t i = 0; i + kKeptArchives < archives.size(); ++i) (void)platform::remove_entry(archives[i]);
  return {};
}

// This text is part of the marker's content and so of its hash. New wording affects later markers
// only; stored ones keep their own text.
std::string marker_snapshot(std::size_t n, std::string_view terminal, std::string_view archive) {
  return "Compaction marker: dropped " + std::to_string(n) + " live entr(y/ies); terminalHash of removed segment=" +
         std::string(terminal) + "; archive=" + std::string(archive) +
         ". Retained rows re-chain from this marker. Markers make honest compaction visible; a determined attacker "
         "with file access can still forge or omit markers.";
}

Status compact(const fs::path& ledger, const LedgerRead& read) {
  const fs::path folder = ledger.parent_path().empty() ? fs::path(".") : ledger.parent_path();
  std::vector<EvidenceLedgerEntry> markers = compaction_markers(read.entries);
  std::vector<EvidenceLedgerEntry> live = live_entries(read.entries);
  // These point into markers and live, so neither vector may change size from here on.
  std::vector<const EvidenceLedgerEntry*> archived;
  std::vector<const EvidenceLedgerEntry*> kept;
  for (std::size_t i = 0; i < markers.size(); ++i) (i < kKeptMarkers ? kept : archived).push_back(&markers[i]);
  // Kept markers use up part of the 498 rows. With 3 markers and 600 live entries, room is 495 and
  // the first 105 live entries are archived.
  const std::size_t room = kKeptRows - std::min(markers.size(), kKeptMarkers);
  // Compared first because the unsigned difference would wrap when everything fits.
  const std::size_t drop = live.size() > room ? live.size() - room : 0;
  for (std::size_t i = 0; i < live.size(); ++i) (i < drop ? archived : kept).push_back(&live[i]);

  std::string archive_bytes;
  // Archived rows are written with the hashes they had in the ledger, surplus markers before live
  // entries.
  for (const EvidenceLedgerEntry* e : archived) archive_bytes += entry_line(*e);
  archive_bytes += read.unread;  // nothing the load could not read is lost
  // Must succeed before the ledger is replaced, or the dropped rows would exist nowhere. On an
  // error the ledger is still unchanged.
  auto archive = write_archive(folder, archive_bytes);
  if (!archive) return err(archive.error());
  if (auto st = prune_archives(folder); !st) return st;

  const std::size_t n = archived.size();
  EvidenceLedgerContent c;
  c.at = evidence_time_now();
  c.event = EvidenceLedgerEvent::Compaction;
  c.objectKey = "compaction";
  // front() and back() are undefined on an empty list, hence the checks on n.
  const std::string terminal = n > 0 ? archived.back()->entryHash : std::string(kEvidenceChainStart);
  c.evidenceSnapshot = marker_snapshot(n, terminal, *archive);
  c.appVersion = std::string(kProductVersion);
  c.rulesetVersion = std::string(kEvidenceRulesetVersion);
  // Counts archived entries only; unread lines saved in the same archive are not included.
  c.compactedDroppedCount = static_cast<std::uint32_t>(n);
  c.compactedTerminalHash = terminal;
  if (n > 0) {
    c.compactedFirstId = archived.front()->id;
    c.compactedFirstAt = archived.front()->body.at;
    c.compactedLastId = archived.back()->id;
    c.compactedLastAt = archived.back()->body.at;
  }
  c.compactedArchive = *archive;
  EvidenceLedgerEntry marker;
  marker.id = "ev-compact-" + std::to_string(unix_now_ms()) + "-" + std::to_string(n);
  // The marker becomes the first line of the file, so the chain starts over with it.
  marker.prevHash = std::string(kEvidenceChainStart);
  // The hash needs the finished content, so this comes after the last field is set and before c is
  // moved away.
  marker.entryHash = compute_entry_hash(c, marker.id, marker.prevHash);
  marker.body = std::move(c);

  std::string bytes = entry_line(marker);
  std::string prev = marker.entryHash;
  for (const EvidenceLedgerEntry* e : kept) {
    EvidenceLedgerEntry row = *e;
    // Kept rows retain their id and body but get new hashes: the first links to the marker, the
    // second to the first one's new hash, and so on. Their hashes therefore differ from the ones
    // they had before the compaction.
    row.prevHash = prev;
    row.entryHash = compute_entry_hash(row.body, row.id, row.prevHash);
    prev = row.entryHash;
    bytes += entry_line(row);
  }
  // The only change to the ledger itself, left until last so that every earlier error returns with
  // the old file in place.
  return atomic_write(ledger, bytes, 0600);
}

std::mutex& ledger_mutex() {
  // Constructed on first use, which the language makes safe when several threads arrive at once.
  static std::mutex m;
  return m;
}

// The caller must hold both locks: another writer between the read and the write would leave two
// entries linked to the same previous hash.
Result<EvidenceLedgerEntry> append_locked(EvidenceLedgerContent content) {
  const fs::path ledger = evidence_ledger_path();
  if (!ledger.parent_path().empty()) {
    if (const std::error_code ec = platform::create_directories(ledger.parent_path())) return err(os_text(ec));
  }
  auto read = read_ledger(ledger);
  if (!read) return err(read.error());
  if (read->entries.size() > kCompactAbove) {
    if (auto st = compact(ledger, *read); !st) return err(st.error());
    // Compaction has changed the hash of the last row, so linking to the earlier read would break
    // the chain.
    read = read_ledger(ledger);
    if (!read) return err(read.error());
  }
  EvidenceLedgerEntry e;
  e.prevHash = read->entries.empty() ? std::string(kEvidenceChainStart) : read->entries.back().entryHash;
  // The number after the time is the entry's position in the current file: with three entries
  // present it is 4. Compaction makes positions repeat, so the number alone does not identify an
  // entry.
  e.id = "ev-" + std::to_string(unix_now_ms()) + "-" + std::to_string(read->entries.size() + 1);
  // Computed before the content is moved into the entry on the next line.
  e.entryHash = compute_entry_hash(content, e.id, e.prevHash);
  e.body = std::move(content);

  platform::OpenedFile f = platform::open_for_append(ledger, 0600);
  if (!f.ok()) return err(os_text(f.error));
  if (auto w = platform::write_all(f.fd.get(), entry_line(e))) return err(os_text(w));
  if (auto s = platform::sync_file(f.fd.get())) return err(os_text(s));
  // A failed write can show up as late as the close, so its result counts too.
  if (auto c = f.fd.close()) return err(os_text(c));
  return e;
}

}  // namespace

}  // namespace velk::evidence

// The shape must be declared before compute_entry_hash() encodes the struct. Renaming, adding or
// reordering fields here changes the hashed text, and hashes already stored would no longer match.
template <>
struct velk::json::RecordShape<velk::evidence::HashedEntry> {
  using T = velk::evidence::HashedEntry;
  static constexpr std::string_view name = "HashedEntry";
  static constexpr auto fields =
      std::tuple{flatten_field(&T::body), field("id", &T::id), field("prevHash", &T::prevHash)};
};

namespace velk::evidence {

fs::path evidence_ledger_root() {
  fs::path root = paths::evidence_ledger_folder();
  // A failure is ignored here because a path cannot carry an error; code that goes on to use the
  // folder meets the failure itself.
  if (!root.empty()) (void)platform::create_directories(root);
  return root;
}

fs::path evidence_ledger_path() { return evidence_ledger_root() / utf8_path(kLedgerFile); }

std::string evidence_time_now() { return rfc3339_exact(platform::clock().wall_now(), false); }

// The previous hash enters twice, as a field of the encoded JSON and as the argument that chains
// it. Appending and compacting both hash through here, so their rows can be checked in the same
// way.
std::string compute_entry_hash(const EvidenceLedgerContent& content, std::string_view id, std::string_view prev_hash) {
  const HashedEntry h{content, std::string(id), std::string(prev_hash)};
  return chain_hash_hex(prev_hash, json::encode(h));
}

Result<EvidenceLedgerEntry> evidence_ledger_append(EvidenceLedgerContent content) {
  // The compaction fields belong to markers only. They are cleared before hashing, so values a
  // caller left in them reach neither the stored row nor its hash.
  if (content.event != EvidenceLedgerEvent::Compaction) {
    content.compactedDroppedCount.reset();
    content.compactedTerminalHash.reset();
    content.compactedFirstId.reset();
    content.compactedLastId.reset();
    content.compactedFirstAt.reset();
    content.compactedLastAt.reset();
    content.compactedArchive.reset();
  }
  // Taken before the lock file, so threads of one process wait here instead of competing for the
  // file. It is also released last, after the lock file.
  std::lock_guard process_wide(ledger_mutex());
  const fs::path lock_path = evidence_ledger_root() / utf8_path(kLockFile);
  if (!lock_path.parent_path().empty()) {
    // Done again because evidence_ledger_root() drops this error, and here it can be reported.
    if (const std::error_code ec = platform::create_directories(lock_path.parent_path())) return err(os_text(ec));
  }
  auto lock = LockFile::acquire(lock_path, [](std::string_view last) {
    return "Evidence Ledger lock busy or unavailable (" + std::string(last) + "). Another VELK instance may be writing.";
  });
  if (!lock) return err(lock.error());
  // The lock is a local, so it stays held until the entry has been written and synced.
  return append_locked(std::move(content));
}

// Tests the three things an append relies on: the folder can be made, a new file can be written in
// it, and the ledger opens for appending. It writes no entry, so the chain is untouched.
Status probe_evidence_ledger() {
  const fs::path root = paths::evidence_ledger_folder();
  if (const std::error_code ec = platform::create_directories(root)) {
    return err("Evidence Ledger root unusable: " + os_text(ec));
  }
  const fs::path probe = root / utf8_path(kProbeFile);
  (void)platform::remove_file(probe);  // one left by a probe that died
  {
    // Exclusive creation fails on an existing file, which is why a leftover probe is removed
    // first. The block closes the file before it is deleted.
    platform::OpenedFile f = platform::create_exclusive(probe, 0600);
    if (!f.ok()) return err("Evidence Ledger not writable: " + os_text(f.error));
    if (auto w = platform::write_all(f.fd.get(), std::string_view("ok"))) {
      return err("Evidence Ledger not writable: " + os_text(w));
    }
  }
  (void)platform::remove_file(probe);
  // This can leave an empty ledger behind, which reads the same as a missing one.
  platform::OpenedFile f = platform::open_for_append(root / utf8_path(kLedgerFile), 0600);
  if (!f.ok()) return err("Evidence Ledger open failed: " + os_text(f.error));
  return {};
}

// Lines that could not be decoded are left out without notice; only compaction makes use of them.
std::vector<EvidenceLedgerEntry> parse_evidence_ledger(std::string_view text) {
  return std::move(parse_ledger(text).entries);
}

std::vector<EvidenceLedgerEntry> load_evidence_ledger(const fs::path& path) {
  auto read = read_ledger(path);
  // A read error gives an empty list, just as a missing file does, so an empty result does not
  // prove that there are no entries.
  if (!read) return {};
  return std::move(read->entries);
}

}  // namespace velk::evidence
