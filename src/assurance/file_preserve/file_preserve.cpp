/*
 * Copies chosen folders of a user into a private run folder, verifies each copy and records the
 * result on the device case. A walk turns a source root into a list of files with their names
 * below the root; each planned file is then copied through open folder handles, read back and
 * compared by SHA-256. The order of steps matters: source labels must be distinct before copying,
 * folder times are set after the last copy, and the tree is flushed after that. Recording writes
 * the manifest, the gate record, the case and an event under the store lock. One process-wide flag
 * carries a cancel request to the walk.
 */
#include "assurance/file_preserve/file_preserve.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>

#include "assurance/case_model/case_json.h"
#include "assurance/case_store/case_store.h"
#include "quarantine/path_guard/path_guard.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/paths.h"
#include "support/version.h"
#include "velk/base/bytes.h"
#include "velk/base/hex.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/base/time.h"

namespace velk::assurance {

namespace fs = std::filesystem;

namespace {

// Shared by every run in the process and never cleared by the walk. A request left set from an
// earlier run would end the next walk that honours it before its first folder.
std::atomic<bool> g_cancel{false};

// Where "\" separates the names of a path (Windows), it cannot be part of one.
constexpr bool kBackslashSeparates = fs::path::preferred_separator == '\\';

// Text for messages and for comparison with fixed names. Files are opened through the fs::path
// itself, so a name that is not valid UTF-8 still leads to its file.
std::string name_text(const fs::path& name) { return utf8_lossy(path_utf8(name)); }

// Exactly one name of a folder: not empty, not "." or "..", no separator,
// no NUL (and on Windows no drive or stream colon).
bool is_one_component(const fs::path& name) {
  const auto& s = name.native();
  if (s.empty()) return false;
  // Refuses "." and ".." but lets "..." through, which is an ordinary name.
  if (s.size() <= 2 && std::all_of(s.begin(), s.end(), [](auto c) { return c == '.'; })) return false;
  for (const auto c : s) {
    if (c == '/' || c == 0) return false;
    if (kBackslashSeparates && (c == '\\' || c == ':')) return false;
  }
  return true;
}

// Compares whole components, so "a..b" is no match while "a/../b" is.
bool has_parent_component(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// SHA-256 of the first min(size, kHashCap) bytes of the open file, read in
// blocks of kHashBlock; none on a read error.
std::optional<FileHash> hash_open_file(int fd, std::uint64_t size) {
  // The limit is fixed by the size the caller read from the open file, so bytes added later are
  // not hashed and a growing file cannot keep the loop running.
  std::uint64_t wanted = std::min(size, kHashCap);
  std::array<std::uint8_t, kHashBlock> block;
  Sha256 sha;
  while (wanted > 0) {
    // Shortens the last request, so the digest never covers bytes beyond the limit.
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, block.size()));
    std::error_code ec;
    const std::ptrdiff_t n = platform::read_some(fd, std::span(block.data(), ask), ec);
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // ended early: what was read is hashed
    sha.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
    wanted -= static_cast<std::uint64_t>(n);
  }
  const Digest32 digest = sha.finish();
  // A size of exactly kHashCap still counts as a full hash; one byte more makes it partial.
  return FileHash{to_hex(digest), size <= kHashCap};
}

struct ProgressPayload {
  std::string phase;
  std::string detail;
  std::uint32_t current = 0;
  std::uint32_t total = 0;
};

// The texts of a source that is no longer the regular file the walk listed.
constexpr std::string_view kSourceIsLink = "source was replaced by a link since it was listed \xE2\x80\x94 not followed";
constexpr std::string_view kSourceNotRegular = "source is no longer a regular file \xE2\x80\x94 not copied";

// 1 MiB, or 1048576 bytes. The copy takes this buffer from the heap, while the hash block of
// hash_open_file lies on the stack.
constexpr std::size_t kCopyBlock = std::size_t{1} << 20;

// A set error means the copy failed, and source_hash is then empty. A changed source is no error
// here: the copy was written in full, and it is left to copy_and_verify_file to refuse it.
struct CopyResult {
  std::uint64_t bytes = 0;
  std::optional<FileHash> source_hash;
  std::optional<std::string> error;
  // The source's size or modification time moved while it was read, or it
  // was not the size the listing gave: the copy is of no one state of it.
  bool source_changed = false;
};

// Copies the planned source onto the new entry `name` of `folder`: the
// source opened without following a link (and without waiting on a FIFO)
// and checked on the open file, the target created exclusively 0600
// relative to the folder handle (never by a path), every byte written, the
// source's modification time given to the copy, flushed and its cached
// pages dropped. The source's digest is taken from the bytes copied.
CopyResult copy_file_bytes(const PlannedFile& planned, const platform::DirHandle& folder, const fs::path& name) {
  CopyResult out;
  platform::OpenedFile in = platform::open_for_read_nofollow(planned.file.path);
  if (!in.ok()) {
    // An open that refuses links reports this code when the last name is a link, so it is turned
    // into a sentence that tells the user what happened.
    out.error = in.error == std::errc::too_many_symbolic_link_levels ? std::string(kSourceIsLink)
                                                                      : error_text(in.error);
    return out;
  }
  platform::FileInfo info;
  // Asked of the open file and not of the path, so the answer belongs to the very file that is
  // read below, even if the path is replaced meanwhile.
  if (auto ec = platform::stat_fd(in.fd.get(), info)) {
    out.error = error_text(ec);
    return out;
  }
  if (!info.regular) {
    out.error = std::string(kSourceNotRegular);
    return out;
  }
  // Taken before the first read, so that the comparison after the loop covers the whole time of
  // reading.
  std::int64_t modified = 0;
  if (auto ec = platform::modified_ticks_of(in.fd.get(), modified)) {
    out.error = error_text(ec);
    return out;
  }
  // Made only once the source has passed its checks, so a refused source leaves no empty target.
  // An entry that already has this name is an error and is not overwritten.
  platform::OpenedFile dst = platform::create_exclusive_at(folder, name, 0600);
  if (!dst.ok()) {
    out.error = error_text(dst.error);
    return out;
  }
  platform::advise_sequential(in.fd.get());
  // The same limit that hash_open_file applies when the copy is read back. Both digests then cover
  // the same leading bytes, which is what makes them comparable for files above the cap.
  const std::uint64_t hash_limit = std::min(info.size, kHashCap);
  auto buffer = std::make_unique<std::uint8_t[]>(kCopyBlock);
  Sha256 sha;
  std::uint64_t hashed = 0;
  // Reads to the end of the file and not to the size seen at opening. A file that grows is copied
  // with its new bytes and is then caught by the size comparison below.
  for (;;) {
    std::error_code ec;
    const std::ptrdiff_t n = platform::read_some(in.fd.get(), std::span(buffer.get(), kCopyBlock), ec);
    if (n < 0) {
      out.error = error_text(ec);
      return out;
    }
    if (n == 0) break;
    const std::span<const std::uint8_t> piece(buffer.get(), static_cast<std::size_t>(n));
    if (hashed < hash_limit) {
      // The limit may fall inside a block: with 300 bytes left to hash and a piece of 1000, the
      // first 300 go into the digest and all 1000 are written.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), hash_limit - hashed));
      sha.update(piece.first(take));
      hashed += take;
    }
    if (auto wec = platform::write_all(dst.fd.get(), piece)) {
      out.error = error_text(wec);
      return out;
    }
    out.bytes += static_cast<std::uint64_t>(n);
  }
  platform::FileInfo after;
  std::int64_t modified_after = 0;
  // An error from either call counts as a change, and the short circuit keeps unfilled values from
  // being compared. The listed size, the size at opening and the bytes copied must all agree: a
  // file listed and opened with 100 bytes that gains 20 during the copy yields 120 and is marked
  // as changed.
  out.source_changed = platform::stat_fd(in.fd.get(), after) || platform::modified_ticks_of(in.fd.get(), modified_after) ||
                       after.size != info.size || modified_after != modified || out.bytes != info.size ||
                       info.size != planned.file.sizeBytes;
  // The copy carries the date of the file it copies; a time the file
  // system cannot take leaves the copy's own.
  (void)platform::set_modified_ticks(dst.fd.get(), modified);
  // Comes after the modification time was set, so the flush can cover that as well as the data.
  if (auto ec = platform::sync_file(dst.fd.get())) {
    out.error = error_text(ec);
    return out;
  }
  // Follows the flush because only pages already written can be dropped. The read-back can then
  // come from the storage instead of from memory.
  platform::drop_cached_pages(dst.fd.get());
  // Closed by hand because some file systems report a failed write only at this point, and a
  // destructor could not pass that on.
  if (auto ec = dst.fd.close()) {
    out.error = error_text(ec);
    return out;
  }
  // Reached only when every step succeeded, so a digest always belongs to a finished copy.
  out.source_hash = FileHash{to_hex(sha.finish()), info.size <= kHashCap};
  return out;
}

std::string_view status_word_for_people(FilePreserveStatus s) {
  switch (s) {
    case FilePreserveStatus::CompleteVerified:
      return "complete and verified";
    case FilePreserveStatus::CompleteWithWarnings:
      return "complete with warnings";
    case FilePreserveStatus::Incomplete:
      return "incomplete";
    case FilePreserveStatus::Failed:
      return "failed";
    case FilePreserveStatus::Cancelled:
      return "cancelled";
    default:
      return "in progress";
  }
}

// A status that is not final maps to Incomplete, so an unfinished run cannot be taken for a
// finished backup.
PreservationOutcome gate_outcome(FilePreserveStatus s) {
  switch (s) {
    case FilePreserveStatus::CompleteVerified:
      return PreservationOutcome::CompleteAndVerified;
    case FilePreserveStatus::CompleteWithWarnings:
      return PreservationOutcome::CompleteWithWarnings;
    case FilePreserveStatus::Failed:
      return PreservationOutcome::Failed;
    case FilePreserveStatus::Cancelled:
      return PreservationOutcome::Cancelled;
    default:
      return PreservationOutcome::Incomplete;
  }
}

// Turns a manifest into the record that decides about destructive steps. The outcome follows from
// the status alone; truncation and verify failures only add reasons to read.
PreservationGateRecord gate_record_of(const FilePreservationManifest& m, std::string decided_at) {
  PreservationGateRecord r;
  r.algorithmVersion = std::string(kPreservationAlgorithmVersion);
  r.decidedAt = std::move(decided_at);
  r.outcome = gate_outcome(m.status);
  r.backupState = "filePreservation";
  r.summary = "VELK selected-folder preservation \xE2\x86\x92 " + std::string(display_label(m.status)) + " (v" +
              std::string(kPreservationAlgorithmVersion) + ")";
  r.destinations = m.destination;
  // A run without a finish time leaves an empty text here.
  r.latestBackup = m.finishedAt.value_or("");
  r.latestBackupAgeHours = 0.0;
  r.ageThresholdHours = 0;
  r.recoverySummary = "Sources: " + join(m.sourceRoots, ", ");
  // Stricter than the outcome: a run that is complete with warnings, for example because a file
  // was compared by size only, does not unlock.
  r.unlocksDestructive = m.status == FilePreserveStatus::CompleteVerified;
  r.overrideMeta = std::nullopt;
  r.reasons.push_back("File-level preservation " + std::string(status_word_for_people(m.status)) + " \xE2\x80\x94 " +
                      std::to_string(m.filesCopied) + " files copied, " + std::to_string(m.filesVerified) +
                      " verified, " + std::to_string(m.bytesCopied) + " bytes.");
  if (m.truncated) {
    r.reasons.emplace_back("Walk or copy hit LKG caps (file/byte/time) \xE2\x80\x94 not a full user-home clone.");
  }
  if (!m.verifyFailures.empty()) r.reasons.push_back("Verify failures: " + std::to_string(m.verifyFailures.size()));
  r.honestyNote = m.honestyNote;
  return r;
}

}  // namespace

}  // namespace velk::assurance

// A specialization has to be declared in a namespace that encloses its template, so
// velk::assurance is closed above and opened again below. It must also come before
// preserve_progress_payload, which encodes this type.
template <>
struct velk::json::RecordShape<velk::assurance::ProgressPayload> {
  using T = velk::assurance::ProgressPayload;
  // The field names are the JSON keys that a receiver of progress events sees, so renaming one
  // changes the message.
  static constexpr std::string_view name = "ProgressPayload";
  static constexpr auto fields = std::tuple{field("phase", &T::phase), field("detail", &T::detail),
                                            field("current", &T::current), field("total", &T::total)};
};

namespace velk::assurance {

// ---- consent, categories, exclusion ---------------------------------------------------

Status require_preservation_consent(bool consent) {
  if (!consent) return err(std::string(kPreservationConsentRequired));
  return {};
}

std::vector<PreservationCategory> preservation_categories() {
  // The second text serves both as the label shown and as the folder name below the home folder.
  // Whether such a folder exists is not checked here.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCategories = {{
      {"desktop", "Desktop"},
      {"documents", "Documents"},
      {"pictures", "Pictures"},
      {"videos", "Videos"},
      {"music", "Music"},
      {"downloads", "Downloads"},
  }};
  fs::path base = paths::user_home_dir();
  // Without a known home folder the paths become relative to the working directory, such as
  // "./Desktop".
  if (base.empty()) base = ".";
  std::vector<PreservationCategory> out;
  out.reserve(kCategories.size());
  for (const auto& [id, label] : kCategories) {
    out.push_back({std::string(id), std::string(label), base / utf8_path(label)});
  }
  return out;
}

// Compares the whole name without regard to ASCII case: "Mail" matches, "mailbox" does not. New
// entries must be in lower case, since only the name is lowered and not the table.
bool is_sensitive_folder_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {".ssh", "mail", "accounts", "keychains",
                                                              "photos library.photoslibrary"};
  const std::string lower = to_lower_ascii(name);
  return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

bool is_sensitive_file_name(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "id_rsa",         "id_dsa",      "id_ecdsa",       "id_ed25519",        "cookies",
      "cookies-journal", "web data",   "web data-journal", "login data",      "login data for account",
      "credentials",    "token_blob.bin", "login.keychain-db", "account.keychain-db"};
  const std::string lower = to_lower_ascii(name);
  if (std::find(kNames.begin(), kNames.end(), lower) != kNames.end()) return true;
  // The suffix itself has 12 characters, so a file called just ".keychain-db" matches too. This
  // also covers keychains whose names are not in the table.
  return lower.size() >= 12 && lower.ends_with(".keychain-db");
}

// Looks at every part of the path, so anything below a folder named "Mail" is excluded at any
// depth. Both tables are applied to each part because a path does not tell folders from files; a
// folder named "cookies" is therefore excluded as well.
bool is_excluded_preservation_path(const fs::path& path) {
  for (const fs::path& part : path) {
    const std::string text = path_utf8(part);
    if (!is_valid_utf8(text)) continue;
    if (is_sensitive_folder_name(text) || is_sensitive_file_name(text)) return true;
  }
  return false;
}

// ---- sources and their labels ------------------------------------------------------------

void make_source_labels_unique(std::vector<PreservationSource>& sources) {
  // On Windows "Photos" and "photos" would be the same folder, so labels are compared in lower
  // case there. Elsewhere they stay distinct.
  auto key = [](std::string_view label) { return kBackslashSeparates ? to_lower_ascii(label) : std::string(label); };
  std::vector<std::string> taken;
  for (PreservationSource& source : sources) {
    const auto is_taken = [&](std::string_view label) {
      return std::find(taken.begin(), taken.end(), key(label)) != taken.end();
    };
    // The first holder of a label keeps it. Three sources called "Docs" become "Docs", "Docs (2)"
    // and "Docs (3)": for the third, "Docs (2)" is already taken, so the count goes on.
    if (is_taken(source.label)) {
      for (std::uint64_t n = 2;; ++n) {
        std::string candidate = source.label + " (" + std::to_string(n) + ")";
        if (!is_taken(candidate)) {
          source.label = std::move(candidate);
          break;
        }
      }
    }
    // Records the label after any renaming, so that later sources are also compared with the
    // generated names.
    taken.push_back(key(source.label));
  }
}

Status make_label_folder(const platform::DirHandle& run_folder, std::string_view label) {
  const fs::path name = utf8_path(label);
  // Checked before anything is created, since a label such as ".." or "a/b" would not name one
  // folder directly inside the run folder.
  if (!is_one_component(name)) return err("not a folder name: " + std::string(label));
  // The opened handle is let go at once. copy_and_verify_file makes or opens the same folder again
  // for each file.
  if (platform::OpenedDir made = platform::make_private_dir_at(run_folder, name); !made.ok()) {
    return err(error_text(made.error));
  }
  return {};
}

// ---- the walk ---------------------------------------------------------------------------------

void walk_preservation_sources(const fs::path& root, std::vector<WalkedFile>& out, bool& truncated,
                               std::uint64_t& bytes, std::chrono::steady_clock::time_point deadline,
                               WalkCancel cancel) {
  // A folder still to be listed. The names lead down from the root and are empty for the root
  // itself, which is how the code below recognises it.
  struct Folder {
    fs::path path;
    std::vector<fs::path> names;
  };
  const platform::Clock& clock = platform::clock();
  // Count and bytes live with the caller, so roots walked with the same variables share one
  // budget. The test comes before an entry is taken, so the file that crosses the byte cap is
  // still included.
  const auto capped = [&] {
    return out.size() >= kWalkFileCap || bytes >= kWalkByteCap || clock.monotonic_now() >= deadline;
  };
  // An explicit stack instead of recursion, so deeply nested folders do not use up the call stack.
  // The folder found last is listed first.
  std::vector<Folder> stack;
  stack.push_back({root, {}});
  while (!stack.empty()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    // Truncation is noted only when something is left to visit. If the very last entry of the last
    // folder reaches the cap, the list is whole and the flag stays as it was.
    if (capped()) {
      truncated = true;
      return;
    }
    // Looked at once per folder. The files found so far stay in the list and truncated is not set,
    // so the caller has to ask for the cancel request itself to tell this end from a finished
    // walk.
    if (cancel == WalkCancel::Honour && preserve_cancel_requested()) return;
    // Repeated for each folder taken off the stack, the root included. The exclusion looks at the
    // whole path, so a root that lies below an excluded folder gives no files.
    if (quarantine::is_protected_path(path_utf8(folder.path)) || is_excluded_preservation_path(folder.path) ||
        has_parent_component(folder.path)) {
      continue;
    }
    // The root is taken as the caller checked it; below it no link is followed.
    const auto link = folder.names.empty() ? platform::ListFolderLink::Follow : platform::ListFolderLink::Refuse;
    (void)platform::list_folder(folder.path, link, [&](const platform::ListedEntry& entry) {
      // Returning false ends the listing of this folder, while the true returned below for skipped
      // entries goes on to the next one.
      if (capped()) {
        truncated = true;
        return false;
      }
      const std::string name = name_text(entry.name);
      // Files that Finder and Windows Explorer create on their own to store how a folder is
      // displayed.
      if (name == ".DS_Store" || name == "Thumbs.db") return true;
      if (is_sensitive_file_name(name) || is_sensitive_folder_name(name)) return true;
      // Only folders and regular files are taken: links are never followed,
      // and a FIFO, socket or device is no user file to copy.
      if (entry.kind != platform::EntryKind::Folder && entry.kind != platform::EntryKind::Regular) return true;
      // Built from the entry's own name and not from its text form, which may have lost bytes that
      // are not UTF-8.
      fs::path full = folder.path / entry.name;
      if (quarantine::is_protected_path(path_utf8(full))) return true;
      std::vector<fs::path> names = folder.names;
      names.push_back(entry.name);
      if (entry.kind == platform::EntryKind::Folder) {
        stack.push_back({std::move(full), std::move(names)});
        return true;
      }
      // Saturates instead of wrapping around, since a wrapped sum would fall below the byte cap
      // and let the walk go on.
      bytes = bin::sat_add(bytes, entry.size);
      WalkedFile file;
      file.path = std::move(full);
      // Has to come before the names are moved into the file below.
      file.relative = relative_display_text(names);
      file.sizeBytes = entry.size;
      file.names = std::move(names);
      out.push_back(std::move(file));
      return true;
    });
  }
}

namespace {

// One name as text that gives the name back: its characters as they are,
// "\" doubled, and every unit that is no character written out — each byte
// of an ill-formed UTF-8 sequence as "\xHH" here, each lone UTF-16
// surrogate as "\uHHHH" on Windows (upper-case hex).
void append_escaped_name(std::string& out, const fs::path& name) {
  const auto& native = name.native();
  // Chosen at compile time by the width of a native path character: bytes on POSIX systems, UTF-16
  // units on Windows.
  if constexpr (sizeof(native[0]) == 1) {
    const std::string_view bytes(reinterpret_cast<const char*>(native.data()), native.size());
    for (std::size_t i = 0; i < bytes.size();) {
      const std::size_t start = i;
      char32_t c = 0;
      // The position moves past the sequence whether it is valid or not, so the bytes from start
      // up to i are the ones to copy or to escape. The bytes "a", 0xFF and "\" come out as
      // a\xFF\\.
      if (next_utf8(bytes, i, c)) {
        if (c == '\\') out += '\\';
        out.append(bytes.substr(start, i - start));
        continue;
      }
      for (std::size_t k = start; k < i; ++k) {
        out += "\\x";
        append_hex(out, static_cast<std::uint8_t>(bytes[k]), HexCase::Upper);
      }
    }
  } else {
    for (std::size_t i = 0; i < native.size(); ++i) {
      const auto unit = static_cast<std::uint32_t>(native[i]);
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < native.size() &&
          static_cast<std::uint32_t>(native[i + 1]) >= 0xDC00 && static_cast<std::uint32_t>(native[i + 1]) <= 0xDFFF) {
        const auto low = static_cast<std::uint32_t>(native[++i]);
        // Joins a surrogate pair into one character. For D83D DE00 the high part gives 0x3D << 10
        // = 0xF400 and the low part 0x200, which together with 0x10000 makes 0x1F600.
        append_utf8(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        out += "\\u";
        append_hex(out, static_cast<std::uint8_t>(unit >> 8), HexCase::Upper);
        append_hex(out, static_cast<std::uint8_t>(unit & 0xFF), HexCase::Upper);
      } else {
        if (unit == '\\') out += '\\';
        append_utf8(out, static_cast<char32_t>(unit));
      }
    }
  }
}

// The value of the `digits` hex digits at text[i], or none.
std::optional<std::uint32_t> hex_at(std::string_view text, std::size_t i, std::size_t digits) {
  // Also covers a backslash at the very end of a name, where the caller's start position already
  // lies past the text.
  if (i + digits > text.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int d = hex_digit_value(text[i + k]);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

}  // namespace

// The separator is "/" on every platform. No file name can contain it, so names_of_relative_text
// can split the text without doubt about where a name ends.
std::string relative_display_text(std::span<const fs::path> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '/';
    append_escaped_name(out, names[i]);
  }
  return out;
}

// The reverse of relative_display_text; a broken escape gives none. Names are decoded but not
// judged: ".." or an escaped separator such as "\x2F" comes through, so the result has to pass
// preservation_target before it is used as a path.
std::optional<std::vector<fs::path>> names_of_relative_text(std::string_view text) {
  std::vector<fs::path> names;
  for (std::string_view part : split(text, '/')) {
    fs::path::string_type native;
    std::string plain;  // characters not yet added to `native`
    // Escaped surrogates are appended as native units while other text is still UTF-8, so the
    // collected text is converted first to keep the order.
    const auto flush = [&] {
      native += utf8_path(plain).native();
      plain.clear();
    };
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (part[i] != '\\') {
        plain += part[i];
        continue;
      }
      // Tested before the hex escapes, so that a doubled backslash followed by "x41" is read as a
      // backslash and the three characters x41, not as an escaped byte.
      if (i + 1 < part.size() && part[i + 1] == '\\') {
        plain += '\\';
        ++i;
        continue;
      }
      const char kind = i + 1 < part.size() ? part[i + 1] : '\0';
      if constexpr (sizeof(native[0]) == 1) {
        const auto byte = hex_at(part, i + 2, 2);
        if (kind != 'x' || !byte) return std::nullopt;
        plain += static_cast<char>(*byte);
        // Steps to the second hex digit; the loop's own increment then passes it, four characters
        // in all.
        i += 3;
      } else {
        const auto unit = hex_at(part, i + 2, 4);
        // Only surrogates are accepted because append_escaped_name writes other units as plain
        // characters. This keeps one spelling for each name.
        if (kind != 'u' || !unit || *unit < 0xD800 || *unit > 0xDFFF) return std::nullopt;
        flush();
        native += static_cast<fs::path::value_type>(*unit);
        i += 5;
      }
    }
    flush();
    names.emplace_back(std::move(native));
  }
  return names;
}

Result<fs::path> preservation_target(const fs::path& run_folder, std::string_view label,
                                     std::span<const fs::path> names) {
  // Works on names alone and touches no disk. Each part is checked before it is joined, because
  // appending an absolute path with std::filesystem replaces everything before it: "run" / "/etc"
  // is "/etc".
  const fs::path label_name = utf8_path(label);
  if (!is_one_component(label_name)) return err("not a folder name: " + std::string(label));
  // The caller in copy_and_verify_file relies on this when it takes the last name as the file
  // name.
  if (names.empty()) return err(std::string("no file name"));
  fs::path target = run_folder / label_name;
  for (const fs::path& name : names) {
    if (!is_one_component(name)) return err("not a file name: " + name_text(name));
    target /= name;
  }
  return target;
}

// ---- hashing, copy and verify -------------------------------------------------------------------

std::optional<FileHash> sha256_file(const fs::path& path) {
  platform::OpenedFile in = platform::open_for_read_nofollow(path);
  if (!in.ok()) return std::nullopt;
  platform::FileInfo info;
  // An error code is true on failure, so a failed query and anything but a regular file both end
  // here. The result does not tell which it was.
  if (platform::stat_fd(in.fd.get(), info) || !info.regular) return std::nullopt;
  platform::advise_sequential(in.fd.get());
  return hash_open_file(in.fd.get(), info.size);
}

// Copies one file and judges the copy. A folder that cannot be made gives a failure line without
// an entry; a failed copy gives an entry with the error; after that the file is verified by hash,
// accepted with a warning, or failed. The callback may be empty, and it runs between the copy and
// the read-back.
FileOutcome copy_and_verify_file(const PlannedFile& planned, const platform::DirHandle& run_folder,
                                 const std::function<void()>& copied) {
  FileOutcome out;
  const std::string& relative = planned.file.relative;
  const auto mkdir_failed = [&](const std::string& text) {
    out.failureLine = relative + ": mkdir " + text;
    out.failed = true;
    return out;
  };
  const std::vector<fs::path>& names = planned.file.names;
  // Used only for its checks. The joined path is not opened, since everything below goes through
  // folder handles.
  if (auto target = preservation_target(run_folder.path(), planned.label, names); !target) {
    return mkdir_failed(target.error());
  }
  // The label folder and each folder below it, each made and opened
  // relative to the one above, so that a folder swapped for a link on the
  // way is refused rather than followed.
  platform::OpenedDir folder = platform::make_private_dir_at(run_folder, utf8_path(planned.label));
  if (!folder.ok()) return mkdir_failed(error_text(folder.error));
  // Leaves out the last name, which is the file. For a file directly below the root no folder is
  // made here.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    platform::OpenedDir next = platform::make_private_dir_at(folder.dir, names[i]);
    if (!next.ok()) return mkdir_failed(error_text(next.error));
    // Replaced only after the next folder is open, because that one is opened relative to this
    // handle.
    folder = std::move(next);
  }
  const fs::path& name = names.back();

  FilePreserveEntry entry;
  entry.relativePath = planned.label + "/" + relative;
  entry.sizeBytes = planned.file.sizeBytes;
  CopyResult copy = copy_file_bytes(planned, folder.dir, name);
  if (copy.error) {
    entry.error = *copy.error;
    out.failureLine = relative + ": copy " + *copy.error;
    out.failed = true;
    out.entry = std::move(entry);
    return out;
  }
  out.copied = true;
  out.bytesCopied = copy.bytes;
  if (copied) copied();

  // The copy read back through the folder it was made in, never through a
  // link that may stand at its name now.
  std::optional<FileHash> dest_hash;
  bool size_ok = false;
  if (platform::OpenedFile back = platform::open_at_for_read(folder.dir, name); back.ok()) {
    platform::FileInfo dest_info;
    if (!platform::stat_fd(back.fd.get(), dest_info) && dest_info.regular) {
      // Measured against the size from the walk, which is also the size that the manifest entry
      // states.
      size_ok = dest_info.size == planned.file.sizeBytes;
      platform::advise_sequential(back.fd.get());
      dest_hash = hash_open_file(back.fd.get(), dest_info.size);
    }
  }
  const std::optional<FileHash>& src_hash = copy.source_hash;
  if (src_hash && dest_hash) {
    // Both digests are kept even when they differ, so the manifest shows what was compared.
    entry.srcSha256 = src_hash->sha256;
    entry.destSha256 = dest_hash->sha256;
    // Equal digests are not enough. Above the hash cap they cover just the beginning of the files,
    // and a source that changed while it was read may have given a mixture of two states.
    if (src_hash->sha256 == dest_hash->sha256 && size_ok && !copy.source_changed) {
      entry.verified = true;
      if (src_hash->fullHash && dest_hash->fullHash) {
        entry.verifiedFullHash = true;
      } else {
        // The compared part matches but the rest was not hashed, so the file counts as verified
        // with a warning and verifiedFullHash stays unset.
        entry.error = std::string(kNotePartialHash);
        out.warning = true;
      }
    } else if (copy.source_changed) {
      // Asked before the mismatch case, so a source that was being edited is reported as changed
      // and not as a bad copy.
      entry.error = std::string(kNoteSourceChanged);
      out.failureLine = relative + ": changed while it was copied";
      out.failed = true;
    } else {
      entry.error = std::string(kNoteChecksumMismatch);
      out.failureLine = relative + ": hash mismatch";
      out.failed = true;
    }
  } else if (size_ok && !copy.source_changed) {
    // A successful copy always brings its digest, so this is the case where the read-back failed
    // while hashing although the size was right. It is accepted with a warning.
    entry.verified = true;
    entry.error = std::string(kNoteSizeOnly);
    out.warning = true;
  } else {
    entry.error = std::string(copy.source_changed ? kNoteSourceChanged : kNoteCouldNotVerify);
    out.failureLine = relative + (copy.source_changed ? ": changed while it was copied" : ": verify failed");
    out.failed = true;
  }
  out.entry = std::move(entry);
  return out;
}

// Gives the copied folders the modification times of their sources. It must run after the last
// copy, because creating a file updates the time of the folder around it. A folder whose source
// time cannot be read, or which cannot be opened, keeps its own time.
void keep_folder_times(const platform::DirHandle& run_folder, std::span<const PlannedFile> files) {
  // Every folder below the run folder that holds a copy, by its label and
  // names, with the folder it was copied from; deepest first, so that a
  // folder's time is set after everything inside it was made.
  struct Folder {
    std::string label;
    std::vector<fs::path> names;
    fs::path source;
  };
  std::vector<Folder> folders;
  for (const PlannedFile& planned : files) {
    const std::vector<fs::path>& names = planned.file.names;
    if (names.empty()) continue;
    fs::path source = planned.file.path;
    // Climbs from the file to the label folder. For the names a, b, f.txt the depths 2, 1 and 0
    // stand for a/b, a and the label folder itself, with the source path going up by one parent
    // each time.
    for (std::size_t depth = names.size(); depth-- > 0;) {
      source = source.parent_path();
      Folder f{planned.label, std::vector<fs::path>(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(depth)),
               source};
      // Files in the same folder lead to the same entry, and the first one decides the source.
      // Labels must therefore be distinct, or two source folders would compete for one copy.
      const bool seen = std::any_of(folders.begin(), folders.end(), [&](const Folder& g) {
        return g.label == f.label && g.names == f.names;
      });
      if (!seen) folders.push_back(std::move(f));
    }
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const Folder& a, const Folder& b) { return a.names.size() > b.names.size(); });
  for (const Folder& f : folders) {
    std::int64_t modified = 0;
    if (platform::modified_ticks_of_entry(f.source, modified)) continue;
    // Each step opened without following a link; the last one as
    // make_private_dir_at opens an existing folder, with the right to set
    // its times.
    std::vector<fs::path> steps{utf8_path(f.label)};
    steps.insert(steps.end(), f.names.begin(), f.names.end());
    platform::OpenedDir dir;
    const platform::DirHandle* parent = &run_folder;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // The call is finished before its result replaces dir, so the handle that parent points at
      // is still open while the next folder is opened from it.
      dir = i + 1 == steps.size() ? platform::make_private_dir_at(*parent, steps[i])
                                  : platform::open_dir_at_nofollow(*parent, steps[i]);
      if (!dir.ok()) break;
      parent = &dir.dir;
    }
    if (!dir.ok()) continue;
    (void)platform::set_modified_ticks(dir.dir.fd(), modified);
  }
}

Status flush_preservation_folders(const fs::path& run_folder) {
  // Every real folder of the tree, parents before children: a link at the
  // run folder itself is followed, none below it; the first folder that
  // cannot be listed is the answer.
  std::vector<fs::path> folders{run_folder};
  platform::WalkOptions options;
  options.links = platform::Links::NotFollowed;
  options.root_link = platform::Links::Followed;
  options.errors = platform::WalkErrors::Stop;
  const platform::WalkResult walked = platform::FolderWalk(run_folder, options).run([&](const platform::WalkEntry& e) {
    if (e.kind == platform::EntryKind::Folder) folders.push_back(e.path);
    return platform::WalkStep::Continue;
  });
  if (walked.error) return err(name_text(walked.error_path) + ": " + error_text(walked.error));
  // The folder that holds the run folder is flushed too, so that the run folder's own entry is
  // written. At the front of the list it comes last in the reversed loop.
  if (run_folder.has_parent_path()) folders.insert(folders.begin(), run_folder.parent_path());
  // Runs backwards, children before parents. File contents were already flushed one by one in
  // copy_file_bytes; this is about the folder entries.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (auto ec = platform::sync_dir(*it)) return err(name_text(*it) + ": " + error_text(ec));
  }
  return {};
}

// ---- progress ------------------------------------------------------------------------------------

std::string preserve_progress_payload(std::string_view phase, std::string_view detail, std::uint32_t current,
                                      std::uint32_t total) {
  return compact_json(ProgressPayload{std::string(phase), std::string(detail), current, total});
}

void emit_preserve_progress(const PreserveProgressSink& sink, std::string_view phase, std::string_view detail,
                            std::uint32_t current, std::uint32_t total) {
  // Without a receiver the payload is not even built, so callers may pass an empty sink.
  if (!sink) return;
  sink(kPreserveProgressEvent, preserve_progress_payload(phase, detail, current, total));
}

// ---- the manifest and recording --------------------------------------------------------------------

FilePreservationManifest new_preservation_manifest(PreservationRunFacts facts) {
  // Takes status and counts as given and does not compare them with the entries; their agreement
  // is up to whoever fills in the facts.
  FilePreservationManifest m;
  m.schemaVersion = 1;
  m.algorithmVersion = std::string(kPreservationAlgorithmVersion);
  m.caseId = std::move(facts.caseId);
  m.status = facts.status;
  m.startedAt = std::move(facts.startedAt);
  m.finishedAt = std::move(facts.finishedAt);
  m.sourceRoots = std::move(facts.sourceRoots);
  // The text form of the path, meant to be read; a name that is not valid UTF-8 may not be
  // recoverable from it.
  m.destination = utf8_lossy(path_utf8(facts.destination));
  m.filesPlanned = facts.filesPlanned;
  m.filesCopied = facts.filesCopied;
  m.filesVerified = facts.filesVerified;
  m.bytesPlanned = facts.bytesPlanned;
  m.bytesCopied = facts.bytesCopied;
  m.truncated = facts.truncated;
  m.verifyFailures = std::move(facts.verifyFailures);
  m.entries = std::move(facts.entries);
  m.velkVersion = std::string(kProductVersion);
  m.consentAcknowledged = facts.consentAcknowledged;
  m.honestyNote = std::string(kPreservationHonestyNote);
  return m;
}

// Writes in a fixed order: manifest file, gate record, case, event. The first error ends the call,
// so the case is saved only once both documents exist, and the event is added only for a saved
// case. Returns the case as it was saved.
Result<DeviceCase> record_preservation_result(const DeviceCase& device_case,
                                              const FilePreservationManifest& manifest,
                                              std::string_view operator_name, std::string_view event_kind) {
  const platform::Clock& clock = platform::clock();
  PreservationGateRecord record = gate_record_of(manifest, rfc3339_exact(clock.wall_now(), false));
  const std::string updated_at = rfc3339_exact(clock.wall_now(), false);

  auto id = sanitize_case_id(device_case.caseId);
  if (!id) return err(std::move(id).error());
  // Held until the function returns, so no other holder of the lock can save between loading the
  // case and writing it back.
  auto lock = lock_store();
  if (!lock) return err(std::move(lock).error());
  // What other commands saved while the run copied stays: only the
  // preservation fields change on the case as it is now. A case that is
  // gone gets no documents either.
  auto current = load_case(device_case.caseId);
  if (!current) return err(std::move(current).error());
  DeviceCase c = std::move(*current);

  // Named after the sanitized id: "c1" gives "c1.file_preserve.json". A later run for the same
  // case uses the same name.
  const fs::path manifest_file = assessments_dir() / utf8_path(*id + ".file_preserve.json");
  if (auto ec = platform::make_private_dir(manifest_file.parent_path())) return err(error_text(ec));
  if (auto st = atomic_write_private(manifest_file, store_json(manifest)); !st) return err(st.error());
  if (auto st = save_preservation_record(*lock, record, device_case.caseId); !st) return err(st.error());
  // Read now, because the record is moved into the case below and the event text still needs the
  // value.
  const bool unlocks = record.unlocksDestructive;
  c.filePreservation = manifest;
  c.preservation = std::move(record);
  // A run with warnings still leaves the case at BackupRequired, in line with the gate record,
  // which unlocks only for a verified run.
  c.status = manifest.status == FilePreserveStatus::CompleteVerified ? CaseStatus::BackupComplete
                                                                     : CaseStatus::BackupRequired;
  c.updatedAt = updated_at;
  if (auto st = save_case(*lock, c); !st) return err(st.error());

  PassportEvent event;
  event.schemaVersion = 1;
  event.eventId = new_event_id();
  event.caseId = c.caseId;
  event.deviceKey = c.identity.internalKey;
  // The same text as the case's updatedAt, so the event can be matched with the change it
  // describes.
  event.at = updated_at;
  event.kind = std::string(event_kind);
  event.summary = "File preservation \xE2\x86\x92 " + std::string(display_label(manifest.status));
  event.detail = std::to_string(manifest.filesCopied) + " files / " + std::to_string(manifest.bytesCopied) +
                 " bytes \xE2\x86\x92 " + manifest.destination + " \xC2\xB7 unlocks=" + (unlocks ? "true" : "false");
  event.operatorName = std::string(operator_name);
  if (auto st = append_passport_event(*lock, event); !st) return err(st.error());
  return c;
}

// ---- cancel ------------------------------------------------------------------------------------------

void request_preserve_cancel() { g_cancel.store(true, std::memory_order_relaxed); }
// Relaxed order is enough, since the flag stands alone and no other data is handed over with it.
void clear_preserve_cancel() { g_cancel.store(false, std::memory_order_relaxed); }
bool preserve_cancel_requested() { return g_cancel.load(std::memory_order_relaxed); }

}  // namespace velk::assurance
