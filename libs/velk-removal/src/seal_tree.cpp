/*
 * Keeps a quarantine folder's payloads sealed at rest and opens them again, as a whole tree or as
 * a short-lived plain copy for one scan. seal_quarantine_tree is the sweep: it collects entries
 * per folder, clears stale temporaries, then seals what is still plain, one folder after another.
 * open_sealed_tree and reseal_tree both work from list_payload_files, the first undoing its work
 * on failure, the second carrying on past failures. The sweep and ScanCopy share the in-flight
 * path registry, which keeps the sweep from deleting a copy this process is using.
 */
#include "velk/removal/seal_tree.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>
#include <velk/platform/process_identity.h>
#include <velk/platform/process_table.h>

#include "scan_copy_internal.h"
#include "support/clock.h"
#include "support/path_within.h"
#include "support/side_by_side.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::removal {
namespace {

namespace fs = std::filesystem;

// A non-empty run of decimal digits whose value fits `bits` bits unsigned.
bool digits_fitting(std::string_view s, unsigned bits) {
  if (s.empty()) return false;
  unsigned __int128 value = 0;
  const unsigned __int128 max = bits >= 128 ? ~static_cast<unsigned __int128>(0)
                                            : (static_cast<unsigned __int128>(1) << bits) - 1;
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so value never exceeds max. With 32 bits and value 429496729, a
    // next digit 5 gives (4294967295 - 5) / 10 = 429496729 and passes, while 6 gives 429496728 and
    // is refused.
    if (value > (max - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

std::optional<std::uint32_t> pid_of(std::string_view a) {
  // This check also keeps std::stoul from throwing on empty, non-numeric or oversized text, and
  // the cast from dropping bits.
  if (!digits_fitting(a, 32)) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(std::string(a)));
}

std::string name_text(const fs::path& p) { return p.filename().string(); }

// Whether `path` lies at or below `root` (component by component).
struct Entry {
  fs::path path;
  platform::EntryKind kind;
};

// A temporary left behind: removed when it is a plain entry inside the
// root, not in flight here, and its process is this one or no longer runs.
void remove_if_stale(const Entry& e, const fs::path& root, std::uint32_t own_pid) {
  if (e.kind == platform::EntryKind::Folder || e.kind == platform::EntryKind::Link) return;
  fs::path parent;
  // Only the parent is resolved, never the entry's own name, so the containment test and the
  // removal concern the entry itself.
  if (platform::canonical(e.path.parent_path(), parent) || !path_within(parent, root)) return;
  const fs::path canonical = parent / e.path.filename();
  // Both spellings are looked up because a registration holds the path as its creator wrote it,
  // which may differ from the canonical one.
  if (in_flight_paths().contains(e.path) || in_flight_paths().contains(canonical)) return;
  const auto pid = seal_temp_name_pid(name_text(e.path));
  if (!pid) return;
  // Our own pid does not protect a file: one that is not in flight here is a leftover, for
  // instance from an earlier process that had the same pid.
  if (*pid != own_pid && platform::process_table().is_running(*pid)) return;
  (void)platform::remove_file(canonical);
}

// Seals one file of an item of `anchor`; whether it was sealed (false for
// what is not a regular file).
Result<bool> seal_one(const fs::path& path, const fs::path& anchor) {
  platform::FileInfo info;
  // A failed stat counts as "not sealed" rather than as an error, so a file that vanished after
  // the listing does not stop the sweep.
  if (platform::stat_path(path, info) || !info.regular) return false;
  if (auto st = seal_payload_file(path, anchor); !st) return err(std::move(st).error());
  return true;
}

constexpr std::size_t kSealThreads = 8;

std::size_t seal_threads(std::size_t files) {
  // hardware_concurrency may return 0 when unknown, hence the floor of 1. Three files on 16 cores
  // get 3 threads, 100 files on 4 cores get 4, and no files give 0.
  return std::min({files, kSealThreads, std::max<std::size_t>(1, std::thread::hardware_concurrency())});
}

}  // namespace

// Accepts two shapes and returns the pid in them: ".scan-412-7-a.bin" and "a.bin.seal-412-7.tmp"
// both give 412. Anything that departs from these is nullopt, so the sweep treats it as an
// ordinary file and does not delete it.
std::optional<std::uint32_t> seal_temp_name_pid(std::string_view name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  if (name.starts_with(".scan-")) {
    const std::string_view rest = name.substr(6);
    const std::size_t a_end = rest.find('-');
    if (a_end == std::string_view::npos) return std::nullopt;
    const std::size_t b_end = rest.find('-', a_end + 1);
    if (b_end == std::string_view::npos || b_end + 1 >= rest.size()) return std::nullopt;
    // The second number is only checked for form and size; its value is not used.
    if (!digits_fitting(rest.substr(a_end + 1, b_end - a_end - 1), 128)) return std::nullopt;
    return pid_of(rest.substr(0, a_end));
  }
  if (name.ends_with(".tmp")) {
    const std::string_view stem = name.substr(0, name.size() - 4);
    // Searches from the right, so a payload whose own name contains ".seal-" still parses by the
    // last marker. Position 0 is refused because a payload name must come before it.
    const std::size_t at = stem.rfind(".seal-");
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    const std::string_view rest = stem.substr(at + 6);
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    if (!digits_fitting(rest.substr(dash + 1), 128)) return std::nullopt;
    return pid_of(rest.substr(0, dash));
  }
  return std::nullopt;
}

bool is_seal_temp_name(std::string_view name) { return seal_temp_name_pid(name).has_value(); }

// Names that stay unsealed, compared without regard to ASCII case. Both sealing passes over a tree
// skip them.
bool is_control_file(std::string_view name) {
  const std::string lower = to_lower_ascii(name);
  return lower.ends_with(".json") || lower.ends_with(".json.tmp") || lower == "quarantine.key.dpapi" ||
         lower == "quarantine.key";
}

// A missing path gives an incomplete list, while a path that is neither file nor folder gives an
// empty but complete one. Files found before a listing error are still returned, so callers must
// look at complete themselves.
PayloadList list_payload_files(const fs::path& path) {
  PayloadList out;
  platform::EntryKind kind;
  if (platform::entry_kind(path, kind) || kind == platform::EntryKind::Missing) {
    out.complete = false;
    return out;
  }
  if (kind == platform::EntryKind::Regular) out.files.push_back(path);
  if (kind != platform::EntryKind::Folder) return out;
  // Links are not followed; a folder that cannot be listed leaves the list
  // incomplete.
  platform::WalkOptions options;
  options.links = platform::Links::NotFollowed;
  options.root_link = platform::Links::Followed;
  options.errors = platform::WalkErrors::Count;
  const platform::WalkResult walked = platform::FolderWalk(path, options).run([&](const platform::WalkEntry& e) {
    if (e.kind == platform::EntryKind::Regular && !is_seal_temp_name(name_text(e.path))) out.files.push_back(e.path);
    return platform::WalkStep::Continue;
  });
  if (!walked.complete()) out.complete = false;
  std::sort(out.files.begin(), out.files.end());
  return out;
}

Result<std::uint64_t> seal_quarantine_tree(const fs::path& root) {
  // No quarantine folder means nothing to seal, which is success with a count of 0.
  if (platform::kind(root, platform::Links::Followed) != platform::EntryKind::Folder) return std::uint64_t{0};
  if (auto st = restrict_to_owner_if_present(root); !st) return err(std::move(st).error());
  fs::path canonical_root;
  if (const std::error_code ec = platform::canonical(root, canonical_root)) {
    return err(root.string() + ": " + ec.message());
  }
  const std::uint32_t own_pid = platform::process_identity().pid();
  std::uint64_t sealed = 0;
  // Every folder's entries first, links not followed and what cannot be
  // read skipped; each folder is made owner-only before it is listed.
  std::vector<std::pair<fs::path, std::vector<Entry>>> folders;
  folders.emplace_back(canonical_root, std::vector<Entry>{});
  // Maps a folder to its index rather than to a pointer, since folders may reallocate as it grows.
  std::map<fs::path, std::size_t> folder_index{{canonical_root, 0}};
  platform::WalkOptions options;
  options.links = platform::Links::NotFollowed;
  options.root_link = platform::Links::Followed;
  options.errors = platform::WalkErrors::Skip;
  (void)platform::FolderWalk(canonical_root, options).run([&](const platform::WalkEntry& e) {
    const fs::path parent = e.path.parent_path();
    auto at = folder_index.find(parent);
    if (at == folder_index.end()) {
      at = folder_index.emplace(parent, folders.size()).first;
      folders.emplace_back(parent, std::vector<Entry>{});
    }
    folders[at->second].second.push_back(Entry{e.path, e.kind});
    // Best effort: a folder that cannot be restricted is still walked and its files are still
    // sealed.
    if (e.kind == platform::EntryKind::Folder) (void)restrict_to_owner_if_present(e.path);
    return platform::WalkStep::Continue;
  });
  for (const auto& [folder, entries] : folders) {
    // The pointers refer into entries, which is not changed while this loop runs.
    std::vector<const Entry*> plain;
    for (const Entry& e : entries) {
      if (e.kind == platform::EntryKind::Folder) continue;
      const std::string name = name_text(e.path);
      if (is_seal_temp_name(name)) {
        remove_if_stale(e, canonical_root, own_pid);
        continue;
      }
      // A link to a folder is left alone; one to a file becomes a sealed copy
      // of what it points to.
      if (e.kind == platform::EntryKind::Link &&
          platform::kind(e.path, platform::Links::Followed) == platform::EntryKind::Folder) {
        continue;
      }
      // Skipping sealed files makes the sweep repeatable: after a failure, a new run takes up only
      // what is still plain, and the returned count covers newly sealed files only.
      if (is_control_file(name) || is_sealed_payload(e.path)) continue;
      plain.push_back(&e);
    }
    // The files of a folder are sealed side by side, so that their flushes
    // overlap, and the folder is flushed once after all of them; the first
    // failure in listing order is the answer.
    std::vector<std::optional<Result<bool>>> outcomes(plain.size());
    platform::FolderSyncBatch folder_flush;
    run_side_by_side(plain.size(), seal_threads(plain.size()), [&](std::size_t i) {
      const platform::FolderSyncBatch::Member member(folder_flush);
      outcomes[i] = seal_one(plain[i]->path, canonical_root);
    });
    // Flushed before the outcomes are examined, so files that did get sealed are flushed even when
    // another one failed. A sealing error is reported ahead of a flush error.
    const std::error_code flushed = folder_flush.flush();
    for (auto& one : outcomes) {
      if (!*one) return err(std::move(*one).error());
      if (**one) ++sealed;
    }
    if (flushed) return err(folder.string() + ": " + flushed.message());
  }
  return sealed;
}

// All or nothing as far as possible: an incomplete listing opens no file, and a failure on one
// file seals the earlier ones again. If a and b are open and c fails, a and b are resealed before
// the error is returned.
Status open_sealed_tree(const fs::path& path) {
  const PayloadList list = list_payload_files(path);
  if (!list.complete) return err("could not list every file in " + path.string() + " to open it");
  const fs::path anchor = path.parent_path();
  std::vector<fs::path> opened;
  for (const fs::path& file : list.files) {
    // Files that were already plain never enter opened, so the rollback does not seal them.
    if (!is_sealed_payload(file)) continue;
    WriteStatus r = open_sealed_file(file, file, Placement::Replace, anchor);
    if (r) {
      opened.push_back(file);
      continue;
    }
    if (r.error().content_in_place()) opened.push_back(file);  // plain now, only not restricted
    std::string message = "could not open " + file.string() + ": " + r.error().message;
    std::vector<std::string> unsealed;
    for (const fs::path& done : opened) {
      // One failed reseal does not stop the others; each is added to the returned message.
      if (auto st = seal_payload_file(done, anchor); !st) unsealed.push_back(std::move(st).error());
    }
    if (!unsealed.empty()) {
      message += "; " + std::to_string(unsealed.size()) + " file(s) could not be sealed again (" + join(unsealed, "; ") +
                 ")";
    }
    return err(std::move(message));
  }
  return {};
}

// Seals whatever it can and reports all failures together, an incomplete listing among them.
Status reseal_tree(const fs::path& path) {
  const PayloadList list = list_payload_files(path);
  std::vector<std::string> messages;
  if (!list.complete) messages.push_back("could not list every file in " + path.string());
  for (const fs::path& file : list.files) {
    if (is_control_file(name_text(file)) || is_sealed_payload(file)) continue;
    if (auto st = seal_payload_file(file, path.parent_path()); !st) messages.push_back(file.string() + ": " + st.error());
  }
  if (messages.empty()) return {};
  return err(join(messages, "; "));
}

// An empty temp means path is the caller's own file, which the destructor must leave in place.
ScanCopy::ScanCopy(fs::path path, std::optional<fs::path> temp, InFlight registration)
    : path_(std::move(path)), temp_(std::move(temp)), registration_(std::move(registration)) {}

ScanCopy::ScanCopy(ScanCopy&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), registration_(std::move(other.registration_)) {
  // A moved-from optional still holds a value, so without this reset the source's destructor would
  // also try to remove a file.
  other.temp_.reset();
}

ScanCopy::~ScanCopy() {
  // Removed before the registration is released, so the copy stays marked in flight for as long as
  // it exists.
  if (temp_) (void)platform::remove_file(*temp_);
  registration_.release();
}

Result<ScanCopy> open_scan_copy(const fs::path& path) { return open_scan_copy(path, path.parent_path()); }

Result<ScanCopy> open_scan_copy(const fs::path& path, const fs::path& anchor) {
  // A file that is not sealed is read where it lies, with no copy and nothing registered.
  if (!is_sealed_payload(path)) return ScanCopy(path, std::nullopt, InFlight());
  const fs::path copy = sibling_path(path, utf8_path(scan_copy_name(path, unix_now_ns())));
  // Registered before the copy is created, because a concurrent sweep removes unregistered
  // temporaries bearing this process's pid.
  InFlight registration(copy);
  // Only read and then removed, so never flushed to the disk.
  WriteStatus r = open_sealed_scratch(path, copy, anchor);
  if (!r) return err(std::move(r).error().message);
  return ScanCopy(copy, copy, std::move(registration));
}

}  // namespace velk::removal
