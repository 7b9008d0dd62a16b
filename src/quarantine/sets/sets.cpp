#include "sets.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/file_security.h>
#include <velk/platform/folder_walk.h>

#include "maintenance/value_ledger/value_ledger.h"
#include "quarantine/path_guard/path_guard.h"
#include "quarantine/path_guard/quarantine_paths.h"
#include "set_records.h"
#include "support/clock.h"
#include "support/fault_point.h"
#include "support/files.h"
#include "support/lock_file.h"
#include "support/path_within.h"
#include "support/paths.h"
#include "support/side_by_side.h"
#include "velk/base/json/parse.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/removal/seal.h"
#include "velk/removal/seal_tree.h"
#include "velk/removal/vault.h"
#include "velk/removal/vault_intake.h"

namespace velk::quarantine {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kIntentReadLimit = 64ull << 20;

// How long a batch waits for another call's recovery pass and sweep.
constexpr int kLockTries = 400;
constexpr auto kLockDelay = std::chrono::milliseconds(25);
// How long a list, a restore or the start-up waits for it before it leaves
// the recovery to the next call.
constexpr int kRecoveryLockTries = 40;
// A set without an owner file that holds nothing is removed once it has
// not changed for this long.
constexpr std::chrono::seconds kUnchangedEmptySet{60};

bool exists_here(const fs::path& p) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  return !platform::entry_kind(p, kind) && kind != platform::EntryKind::Missing;
}

platform::EntryKind kind_of(const fs::path& p) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (platform::entry_kind(p, kind)) return platform::EntryKind::Other;
  return kind;
}

std::string display(const fs::path& p) { return p.string(); }

fs::path resolved(const fs::path& p) {
  fs::path r;
  if (!platform::weakly_canonical(p, r)) return r;
  if (!platform::absolute(p, r)) return r.lexically_normal();
  return p.lexically_normal();
}

// The entries directly in a folder (a link at one not followed), in the
// listing's order; none when it cannot be listed.
std::vector<platform::ListedEntry> listed(const fs::path& folder) {
  std::vector<platform::ListedEntry> out;
  (void)platform::list_folder(folder, platform::ListFolderLink::Follow, [&out](const platform::ListedEntry& e) {
    out.push_back(e);
    return true;
  });
  return out;
}

// The sets directly below the root, in the listing's order.
std::vector<fs::path> set_folders(const fs::path& root) {
  std::vector<fs::path> out;
  for (const platform::ListedEntry& e : listed(root)) {
    if (e.kind == platform::EntryKind::Folder) out.push_back(root / e.name);
  }
  return out;
}

void seal_below(const fs::path& folder, const fs::path& vault, bool top, std::uint64_t& sealed) {
  for (const platform::ListedEntry& e : listed(folder)) {
    const fs::path p = folder / e.name;
    const platform::EntryKind kind = e.kind;
    if (kind == platform::EntryKind::Folder) {
      const fs::path real = resolved(p);
      if (path_within(real, vault)) continue;
      if (top && set_owner_running(p)) continue;
      if (path_within(vault, real)) {
        seal_below(p, vault, false, sealed);
      } else if (auto n = removal::seal_quarantine_tree(p)) {
        sealed += *n;
      }
    } else if (kind == platform::EntryKind::Regular) {
      const std::string name = p.filename().string();
      if (removal::is_control_file(name) || removal::is_seal_temp_name(name)) continue;
      if (removal::is_sealed_payload(p)) continue;
      if (removal::seal_payload_file(p)) ++sealed;
    }
  }
}

struct Account {
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
  std::string joined() const { return join(lines, "\n"); }
};

// The names a set may hold and still hold nothing: its owner file and its
// records (and their staging files), which a removal of the set takes along.
constexpr std::string_view kSetRecordNames[] = {"owner.json", "intent.json", "intent.json.tmp", "manifest.json",
                                                "manifest.json.tmp"};

// What a set folder holds besides its records: nothing (false) or something
// (true), also when it cannot be listed.
bool holds_anything(const fs::path& set) {
  return folder_may_hold(set, [](const fs::path& entry) {
    const std::string name = entry.filename().string();
    return std::find(std::begin(kSetRecordNames), std::end(kSetRecordNames), name) == std::end(kSetRecordNames) ||
           kind_of(entry) != platform::EntryKind::Regular;
  });
}

// Removes a set that holds nothing: its records, then the folder itself,
// which fails (and keeps the set) when something appeared in it meanwhile.
void remove_empty_set(const fs::path& set, Account& account) {
  for (std::string_view name : kSetRecordNames) (void)platform::remove_file(set / utf8_path(name));
  bool removed = false;
  if (!platform::remove_entry(set, &removed) && removed) {
    account.add("RECOVERED: removed empty set " + set.filename().string());
  }
}

// Whether a set's manifest lists no entry (in either manifest form).
bool manifest_lists_nothing(const fs::path& set) {
  auto text = read_file_bounded(set / kManifestFile, kIntentReadLimit);
  if (!text) return false;
  auto value = json::parse(*text);
  const json::Value* entries = value && value->is_object() ? value->find("entries") : nullptr;
  return entries != nullptr && entries->is_array() && entries->as_array().empty();
}

// A set without a journal that holds nothing: one whose filling process
// ended before it planned anything, or one left without entries. A set with
// no owner file may be one another call has just made, so it goes only once
// it has not changed for a while.
void remove_if_empty(const fs::path& set, Account& account) {
  if (exists_here(set / kIntentFile) || holds_anything(set)) return;
  if (path_within(resolved(paths::av_quarantine_root()), resolved(set))) return;  // the engine vault is no set
  const bool has_manifest = exists_here(set / kManifestFile);
  if (has_manifest && !manifest_lists_nothing(set)) return;
  if (!exists_here(set / kOwnerFile) || has_manifest) {
    platform::FileInfo info;
    if (platform::stat_path(set, info) ||
        static_cast<std::int64_t>(unix_now_secs()) - info.mtime < kUnchangedEmptySet.count()) {
      return;
    }
  }
  remove_empty_set(set, account);
}

// Whether the open file `fd` holds exactly the bytes of the file at `plain`.
bool same_bytes(int fd, const fs::path& plain) {
  platform::OpenedFile other = platform::open_regular_for_read(plain, platform::LinkAtPath::Refuse);
  if (!other.ok()) return false;
  std::vector<std::uint8_t> a(1u << 20), b(1u << 20);
  for (std::uint64_t offset = 0;;) {
    std::error_code ea, eb;
    const std::ptrdiff_t na = read_full_at(fd, a, offset, ea);
    const std::ptrdiff_t nb = read_full_at(other.fd.get(), b, offset, eb);
    if (na < 0 || nb < 0 || na != nb) return false;
    if (na == 0) return true;
    if (!std::equal(a.begin(), a.begin() + na, b.begin())) return false;
    offset += static_cast<std::uint64_t>(na);
  }
}

// A file whose sealed copy took its name in the set while its source was
// still there (the run ended before it removed the source): the move is
// finished when the source, opened without following a link on the way,
// still holds exactly what was sealed. Otherwise both stay.
void finish_interrupted_move(const fs::path& set, const QuarantineIntentItem& item, Account& account) {
  if (item.linkTarget) return;
  const fs::path source = utf8_path(item.originalPath);
  const fs::path copy = set / utf8_path(item.quarantinedName);
  platform::EntryInfo at_source, in_set;
  if (platform::entry_info(source, at_source) || at_source.kind != platform::EntryKind::Regular) return;
  if (platform::entry_info(copy, in_set) || in_set.kind != platform::EntryKind::Regular ||
      in_set.size != at_source.size + removal::kSealedMinBytes || !removal::is_sealed_payload(copy)) {
    return;
  }
  const platform::OpenedDir dir = platform::open_dir_nofollow(source.parent_path());
  if (!dir.ok()) return;
  platform::OpenedFile original = platform::open_at_for_read(dir.dir, source.filename());
  platform::FileId id;
  if (!original.ok() || platform::file_id_of(original.fd.get(), id)) return;
  auto opened = removal::open_scan_copy(copy);
  if (!opened || !same_bytes(original.fd.get(), opened->path())) return;
  original.fd.reset();
  if (platform::remove_at_if_same(dir.dir, source.filename(), id)) return;
  account.add("RECOVERED: finished moving " + item.originalPath + " into " + set.filename().string());
}

// Recovery of one set whose commit did not finish.
void recover_set(const fs::path& set, Account& account) {
  const fs::path journal = set / kIntentFile;
  platform::EntryKind jkind = platform::EntryKind::Missing;
  if (platform::entry_kind(journal, jkind)) return;
  if (set_owner_running(set)) return;
  if (jkind == platform::EntryKind::Missing) {
    remove_if_empty(set, account);
    return;
  }
  if (exists_here(set / kManifestFile)) {
    (void)platform::remove_file(journal);
    (void)platform::remove_file(set / kOwnerFile);
    account.add("RECOVERED: cleared stale intent for " + set.filename().string());
    return;
  }
  auto text = read_file_bounded(journal, kIntentReadLimit);
  if (!text || !is_valid_utf8(*text)) {
    account.add("RECOVER_FAIL: unreadable intent " + display(journal));
    return;
  }
  auto intent = parse_quarantine_intent(*text);
  if (!intent) {
    account.add("RECOVER_FAIL: corrupt intent " + display(journal));
    return;
  }
  std::vector<QuarantineEntry> entries;
  std::uint64_t total = 0;
  for (const auto& item : intent->planned) {
    if (!exists_here(set / utf8_path(item.quarantinedName))) {
      // The sidecar of a file whose sealed copy never took its name.
      (void)platform::remove_file(removal::permission_sidecar_path(set / utf8_path(item.quarantinedName)));
      continue;
    }
    finish_interrupted_move(set, item, account);
    entries.push_back(QuarantineEntry{item.originalPath, item.quarantinedName, item.sizeBytes, intent->reason,
                                      intent->module, intent->createdAt, item.originalMode, item.originalSddl,
                                      item.linkTarget});
    total += item.sizeBytes;
  }
  if (entries.empty()) {
    for (const auto& name : intent->movedNames) {
      if (!exists_here(set / utf8_path(name))) continue;
      const std::uint64_t size = estimate_item_size(set / utf8_path(name));
      std::optional<std::string> link;
      platform::EntryInfo info;
      if (!platform::entry_info(set / utf8_path(name), info) && info.kind == platform::EntryKind::Link) {
        link = info.link_target;
      }
      entries.push_back(QuarantineEntry{"(recovered)" + name, name, size, intent->reason, intent->module,
                                        intent->createdAt, std::nullopt, std::nullopt, link});
      total += size;
    }
  }
  // Nothing moved, and nothing else is in it: there is no set to commit.
  if (entries.empty() && !holds_anything(set)) {
    remove_empty_set(set, account);
    return;
  }
  if (auto st = write_quarantine_manifest(set, intent->id, intent->module, std::move(entries), total)) {
    (void)platform::remove_file(set / kOwnerFile);
    account.add("RECOVERED: committed partial batch " + intent->id + " from intent journal");
  } else {
    account.add("RECOVER_FAIL: could not commit " + intent->id + " (" + st.error() + ")");
  }
}

ReclaimResult outcome(const Account& account, std::string summary, std::string command, bool ok = false) {
  ReclaimResult r;
  r.ok = ok;
  r.summary = std::move(summary);
  r.detail = account.joined();
  r.command = std::move(command);
  return r;
}

std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

// The item as the guard lets it be moved: the path to move, or nothing with
// the line already added.
std::optional<fs::path> judged(const std::string& text, const ProductStores& stores, Account& account) {
  auto checked = validate_quarantine_source(text, stores);
  if (!checked) {
    account.add("REFUSED: " + text + " (" + checked.error() + ")");
    return std::nullopt;
  }
  platform::EntryInfo entry;
  if (examined_entry(*checked, entry) || entry.kind == platform::EntryKind::Missing) {
    account.add("MISSING: " + text);
    return std::nullopt;
  }
  return *checked;
}

// The path a restore puts the item back at: the caller's text when that
// names where the item really is, else its real location (a link in one of
// its parent folders resolved).
std::string recorded_path(const std::string& given, const fs::path& real) {
  const fs::path as_given = utf8_path(given).lexically_normal();
  if (normalize_guard_path(path_utf8(as_given)) == normalize_guard_path(path_utf8(real.lexically_normal()))) {
    return given;
  }
  // The long form the system resolves to ("\\?\C:\…") is recorded as the
  // path a user reads and a restore opens ("C:\…", "\\server\…").
  std::string text = path_utf8(real);
  if (text.starts_with("\\\\?\\UNC\\")) {
    text.replace(0, 8, "\\\\");
  } else if (text.starts_with("\\\\?\\") && text.size() > 6 && text[5] == ':') {
    text.erase(0, 4);
  }
  return text;
}

// Marks the planned items that lie in, or hold, another planned item (the
// same entry named twice included): each of them is judged again right
// before it moves, alone, since a move before it may have changed it.
// Compared in their lexical normal forms, which only serve the comparison:
// on Windows that form of a long path ("\\?\C:\...") loses a separator
// and names nothing.
std::vector<bool> overlapping(const std::vector<fs::path>& sources) {
  std::vector<bool> out(sources.size(), false);
  std::vector<fs::path> normal;
  normal.reserve(sources.size());
  for (const fs::path& source : sources) normal.push_back(source.lexically_normal());
  std::map<fs::path, std::vector<std::size_t>> at;
  for (std::size_t k = 0; k < normal.size(); ++k) at[normal[k]].push_back(k);
  for (std::size_t k = 0; k < normal.size(); ++k) {
    if (at[normal[k]].size() > 1) out[k] = true;
    for (fs::path p = normal[k].parent_path(); !p.empty(); p = p.parent_path()) {
      if (auto it = at.find(p); it != at.end()) {
        out[k] = true;
        for (std::size_t other : it->second) out[other] = true;
      }
      if (p == p.parent_path()) break;
    }
  }
  return out;
}

// How many items move side by side, and on how many threads at most.
constexpr std::size_t kMoveGroup = 64;
constexpr std::size_t kMoveThreads = 16;

// Files sealed into the set: a few threads keep the sealing busy, more
// only queue on the set folder's lock as they make their files.
constexpr std::size_t kSealThreads = 4;

// Most of a move is waiting for the disk, so there may be more threads than cores.
std::size_t move_threads(std::size_t items) { return std::min(items, kMoveThreads); }

// One item of a group of moves: its lines of the second check, the path it
// moves from (none when the check refused it) and the vault's answer.
struct PendingMove {
  const QuarantineIntentItem* item = nullptr;
  std::optional<std::size_t> slot;  // in the group's intake, for a file sealed while it is copied
  Account lines;
  std::optional<fs::path> source;
  fs::path target;
  std::optional<removal::VaultStatus> status;
};

}  // namespace

std::vector<std::string> recover_quarantine_sets() {
  Account account;
  const fs::path root = quarantine_root();
  auto lock = LockFile::acquire(quarantine_sets_lock_path(root), "quarantine sets locked", kRecoveryLockTries, kLockDelay);
  if (!lock) return {};
  for (const fs::path& set : set_folders(root)) recover_set(set, account);
  return account.lines;
}

fs::path quarantine_sets_lock_path(const fs::path& root) {
  fs::path r = root.lexically_normal();
  if (r.filename().empty()) r = r.parent_path();
  std::string name = r.filename().string();
  if (name.empty() || name == "." || name == "..") {
    r = resolved(r);
    name = r.filename().string();
  }
  return r.parent_path() / utf8_path(name + ".sets.lock");
}

std::uint64_t seal_quarantine_root(const fs::path& root) {
  const fs::path real_root = resolved(root);
  const fs::path vault = resolved(paths::av_quarantine_root());
  if (path_within(real_root, vault)) return 0;
  std::uint64_t sealed = 0;
  seal_below(real_root, vault, true, sealed);
  return sealed;
}

std::uint64_t estimate_item_size(const fs::path& path) {
  // The entry itself: a link counts as what it holds, never as its target.
  platform::EntryInfo info;
  if (examined_entry(path, info) || info.kind == platform::EntryKind::Missing) return 0;
  if (info.kind != platform::EntryKind::Folder) return info.kind == platform::EntryKind::Regular ? info.size : 0;
  // The listing's own kinds and sizes: no link is followed.
  std::uint64_t total = 0;
  int seen = 0;
  (void)platform::list_folder(path, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
    if (++seen > 500) return false;
    if (e.kind == platform::EntryKind::Regular) {
      total += e.size;
    } else if (e.kind == platform::EntryKind::Folder) {
      int inner = 0;
      (void)platform::list_folder(path / e.name, platform::ListFolderLink::Refuse, [&](const platform::ListedEntry& f) {
        if (++inner > 200) return false;
        if (f.kind == platform::EntryKind::Regular) total += f.size;
        return true;
      });
    }
    return true;
  });
  return total;
}

Result<removal::SavedPermissions> security_descriptor_sddl(const fs::path& path) {
  auto& security = platform::file_security();
  removal::SavedPermissions saved;
  if (security.form() == platform::AccessForm::Descriptors) {
    const auto read = security.read_sddl(path, platform::kSecurityOwner | platform::kSecurityGroup |
                                                   platform::kSecurityDacl);
    if (!read.ok()) return err(read.error);
    if (read.sddl.empty() || !is_valid_utf8(read.sddl)) return err("empty security descriptor");
    saved.windowsSddl = read.sddl;
    return saved;
  }
  const auto mode = security.read_mode(path);
  if (!mode.ok()) return err(mode.error);
  saved.unixMode = mode.mode;
  return saved;
}

std::string quarantined_original_name(std::string_view original_path, std::string_view quarantined_name) {
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= original_path.size(); ++i) {
    if (i == original_path.size() || original_path[i] == '/' || original_path[i] == '\\') {
      if (i > start) last = original_path.substr(start, i - start);
      start = i + 1;
    }
  }
  if (!last.empty()) return std::string(last);
  const auto underscore = quarantined_name.find('_');
  if (underscore == std::string_view::npos) return std::string(quarantined_name);
  return std::string(quarantined_name.substr(underscore + 1));
}

ReclaimResult quarantine_batch_move(const std::vector<std::string>& paths, std::string_view module,
                                    std::string_view reason) {
  Account account;
  const fs::path root = quarantine_root();
  const std::string mod(module);
  const std::string why(reason);

  // The recovery pass, the sweep and the creation of the new set run under
  // the one lock; a call that cannot have it in time leaves both to the next.
  auto lock = LockFile::acquire(quarantine_sets_lock_path(root), "quarantine sets locked", kLockTries, kLockDelay);
  if (lock) {
    for (const fs::path& set : set_folders(root)) recover_set(set, account);
  }
  if (paths.empty()) return outcome(account, "No paths provided.", "quarantine_move");

  const std::string id = new_quarantine_batch_id();
  const fs::path folder = root / utf8_path(id);
  const std::string into = display(folder);
  if (lock) {
    (void)removal::restrict_to_owner_if_present(root);
    (void)seal_quarantine_root(root);
  }
  if (const std::error_code ec = platform::create_directories(folder)) {
    account.add(ec.message());
    return outcome(account, "Could not create quarantine folder.", "mkdir " + into);
  }
  (void)removal::restrict_to_owner_if_present(folder);
  FillingSet filling(folder);
  (void)write_set_owner(folder);
  if (lock) lock->release();
  fault_point("qset.set-created");

  // Planning. The product's stores are resolved once for the whole batch,
  // and each path and folder once while the items are judged.
  const ProductStores stores;
  QuarantineIntent intent{id, mod, why, record_time_now(), {}, {}};
  std::vector<fs::path> sources;  // of each planned item, where it really is
  std::vector<bool> plain_files;  // which of them are regular files
  {
    const JudgementCache cache;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto checked = judged(paths[i], stores, account);
      if (!checked) continue;
      QuarantineIntentItem item;
      item.originalPath = recorded_path(paths[i], *checked);
      // Only what a restore will put back is taken.
      if (auto restorable = check_restorable_after_move(item.originalPath); !restorable) {
        account.add("REFUSED: " + paths[i] + " (restore would be refused: " + restorable.error() + ")");
        continue;
      }
      item.quarantinedName = quarantined_name(i, *checked);
      item.sizeBytes = estimate_item_size(*checked);
      platform::EntryInfo info;
      if (!examined_entry(*checked, info) && info.kind == platform::EntryKind::Link) {
        // A link moves as itself: it has no access of its own to keep.
        item.linkTarget = info.link_target;
      } else if (auto access = security_descriptor_sddl(*checked)) {
        item.originalMode = access->unixMode;
        item.originalSddl = access->windowsSddl;
      } else {
        account.add("WARNING: no permission record for " + paths[i] + " (" + access.error() + "); item quarantined");
      }
      intent.planned.push_back(std::move(item));
      sources.push_back(*checked);  // already its real location, a link not followed
      plain_files.push_back(info.kind == platform::EntryKind::Regular);
    }
  }
  const std::vector<bool> recheck = overlapping(sources);
  if (auto st = write_quarantine_intent(folder, intent); !st) {
    account.add("intent journal failed: " + st.error());
    (void)removal::remove_path(folder);
    return outcome(account, "Could not write quarantine intent journal.", "intent → " + into);
  }
  fault_point("qset.intent-written");

  // Moves. The journal, written once before, names every item by its
  // planned name: a kill at any point leaves each planned item at its source
  // or in the set (or, for a file, whole in both), where the recovery pass
  // finds it by that name.
  std::vector<QuarantineEntry> entries;
  std::uint32_t moved = 0;
  std::uint64_t bytes = 0;
  bool holds_items = false;  // something of this batch lies in the folder
  const fs::path real_folder = resolved(folder);
  std::vector<PendingMove> pending(intent.planned.size());
  for (std::size_t k = 0; k < pending.size(); ++k) {
    pending[k].item = &intent.planned[k];
    pending[k].target = folder / utf8_path(intent.planned[k].quarantinedName);
  }
  // First the files that no other item lies in or holds: each is sealed
  // while it is copied in, side by side, and the sources are removed once
  // all of them are in place, after one flush for them all.
  {
    removal::VaultIntake intake(real_folder);
    std::vector<std::size_t> files;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (recheck[k] || !plain_files[k]) continue;
      pending[k].slot = intake.add(sources[k], utf8_path(intent.planned[k].quarantinedName));
      if (pending[k].slot) files.push_back(k);
    }
    run_side_by_side(files.size(), std::min(files.size(), kSealThreads),
                     [&](std::size_t i) { intake.stage(*pending[files[i]].slot); });
    intake.commit();
    for (std::size_t k : files) {
      pending[k].source = sources[k];
      pending[k].status = intake.status(*pending[k].slot);
    }
  }
  // Then folders, links and the rest by the vault's rename, a group at a
  // time side by side, so that their flushes overlap. An item that lies in,
  // or holds, another is judged again and moves alone.
  for (std::size_t next = 0; next < pending.size();) {
    std::vector<std::size_t> group;
    while (next < pending.size() && group.size() < kMoveGroup) {
      if (pending[next].slot) {
        ++next;
        continue;
      }
      if (recheck[next] && !group.empty()) break;
      PendingMove& m = pending[next];
      m.source = recheck[next] ? judged(m.item->originalPath, stores, m.lines) : std::optional<fs::path>(sources[next]);
      group.push_back(next);
      if (recheck[next++]) break;
    }
    if (group.empty()) continue;
    // The set's folder (and the folders of sealed items) are flushed once for
    // the group.
    platform::FolderSyncBatch folder_flush;
    run_side_by_side(group.size(), move_threads(group.size()), [&](std::size_t i) {
      const platform::FolderSyncBatch::Member member(folder_flush);
      PendingMove& m = pending[group[i]];
      if (m.source) m.status = removal::vault_move_in(*m.source, m.target);
    });
    if (auto ec = folder_flush.flush()) {
      account.add("WARNING: could not flush " + display(folder) + ": " + ec.message());
    }
  }
  for (PendingMove& m : pending) {
    for (std::string& line : m.lines.lines) account.add(std::move(line));
    if (!m.source || !m.status) continue;
    const QuarantineIntentItem& item = *m.item;
    const removal::VaultStatus& st = *m.status;
    if (st) {
      fault_point("qset.item-moved");
      ++moved;
      bytes += item.sizeBytes;
      account.add("MOVED: " + item.originalPath + " → " + display(m.target));
      entries.push_back(QuarantineEntry{item.originalPath, item.quarantinedName, item.sizeBytes, why, mod,
                                        record_time_now(), item.originalMode, item.originalSddl, item.linkTarget});
      holds_items = true;
      continue;
    }
    std::fprintf(stderr, "quarantine move failed: %s: %s\n", item.originalPath.c_str(), st.error().message.c_str());
    const auto& at = st.error().item_at;
    if (!at) {
      account.add("Could not quarantine " + quarantined_original_name(item.originalPath, item.quarantinedName) +
                  ". It was left where it was.");
      continue;
    }
    // The vault could not put the item back: say where it lies, and keep
    // it on record when that is inside this set.
    const fs::path real_at = resolved(*at);
    account.add("HELD: " + item.originalPath + " could not be put back and lies at " + display(*at) + " (" +
                st.error().message + ")");
    if (path_within(real_at, real_folder) && real_at != real_folder) {
      holds_items = true;
      entries.push_back(QuarantineEntry{item.originalPath, real_at.lexically_relative(real_folder).generic_string(),
                                        item.sizeBytes, why, mod, record_time_now(), item.originalMode,
                                        item.originalSddl, item.linkTarget});
    }
  }

  if (!holds_items) {
    (void)removal::remove_path(folder);
    return outcome(account, "Nothing was quarantined.", "mv → " + into);
  }

  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.sizeBytes;
  if (auto st = write_quarantine_manifest(folder, id, mod, entries, total); !st) {
    account.add("manifest commit failed (" + st.error() + "); intent journal retained for recovery");
    ReclaimResult r = outcome(account, "Quarantine incomplete — recovery journal retained · batch " + id, "mv → " + into);
    r.batchId = id;
    r.bytesMoved = bytes;
    return r;
  }
  (void)platform::remove_file(folder / kOwnerFile);
  fault_point("qset.committed");

  if (moved == 0) {
    // Only items the vault could not put back are in the set.
    ReclaimResult r = outcome(account, "Nothing was quarantined.", "mv → " + into);
    r.batchId = id;
    return r;
  }

  std::optional<std::string> ledger_id;
  std::optional<std::string> comparison_id;
  if (bytes > 0 && mod != "dev_cleaner") {
    const std::string summary = fmt::format("quarantine_move · {} item(s) · batch {} · {} bytes verified moved · module {}",
                                            moved, id, bytes, mod);
    auto entry = value_ledger::record_reclaim_outcome(fmt::format("quarantine-{}", unix_now_ms()), id,
                                                      static_cast<std::int64_t>(bytes), summary,
                                                      value_ledger::reclaim_metric_key(mod));
    if (entry) {
      ledger_id = entry->id;
      comparison_id = entry->source.comparisonId;
    } else {
      account.add("ledger note: could not append entry (" + entry.error() + ")");
    }
  }
  ReclaimResult r = outcome(account, fmt::format("Quarantined {} item(s) · ~{} MB · batch {}", moved, megabytes(bytes), id),
                            "mv → " + into, true);
  r.batchId = id;
  r.bytesMoved = bytes;
  r.ledgerEntryId = ledger_id;
  r.comparisonId = comparison_id;
  return r;
}

Result<std::string> quarantine_detected_program(std::string_view image_path) {
  const std::string path(trim_ascii(image_path));
  if (path.empty()) return err("no image path; quarantine refused");
  if (is_protected_path(path)) return err("protected path; quarantine refused");
  if (!exists_here(utf8_path(path))) return err("image is no longer on disk; quarantine refused");
  const ReclaimResult r =
      quarantine_batch_move({path}, "threat_detection", "Program judged harmful; moved into secure quarantine.");
  if (r.batchId && (r.ok || !exists_here(utf8_path(path)))) {
    std::fprintf(stderr, "VELK: quarantine ok batch=%s\n", r.batchId->c_str());
    return *r.batchId;
  }
  if (r.ok) return err("quarantine move did not return a batch");
  std::string message = r.summary;
  if (!r.detail.empty()) message += " " + r.detail;
  std::fprintf(stderr, "VELK: quarantine refused (%s)\n", message.c_str());
  return err(message);
}

}  // namespace velk::quarantine
