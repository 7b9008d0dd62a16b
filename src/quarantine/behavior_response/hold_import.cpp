// The import of the earlier hold folder: every held file into a quarantine
// set of its own, proven equal before the held file is deleted.
#include <array>
#include <optional>
#include <system_error>
#include <vector>

#include <velk/platform/file_ops.h>

#include "quarantine/behavior_response/behavior_response.h"
#include "quarantine/path_guard/path_guard.h"
#include "quarantine/sets/set_records.h"
#include "quarantine/sets/sets.h"
#include "support/files.h"
#include "velk/base/json/parse.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/removal/action.h"
#include "velk/removal/perms.h"
#include "velk/removal/seal.h"
#include "velk/removal/seal_tree.h"
#include "velk/removal/vault.h"

namespace velk::quarantine {

namespace fs = std::filesystem;
using removal::PersistenceRemoval;

namespace {

constexpr std::string_view kModule = "behavior_response";
constexpr std::string_view kQuarantineKey = " quarantine=";
constexpr std::string_view kPersistenceKey = " persistence_disabled=";
// The earlier scheme's receipt is one small record.
constexpr std::uint64_t kReceiptLimit = 1u << 20;

std::string system_text(const fs::path& path, const std::error_code& ec) { return path.string() + ": " + ec.message(); }

// An error from entry_kind counts as not regular, so callers skip an entry that can't be examined.
bool regular_entry(const fs::path& path) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  return !platform::entry_kind(path, kind) && kind == platform::EntryKind::Regular;
}

// A receipt that is missing, too large or unreadable is no error: the import goes on and looks for
// the original path in the evidence instead.
std::optional<Receipt> earlier_receipt(const fs::path& receipt) {
  auto text = read_file_bounded(receipt, kReceiptLimit, platform::ReadWait::NoWait);
  if (!text) return std::nullopt;
  auto parsed = parse_receipt(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The quarantined paths the evidence summaries name, in file order.
std::vector<std::string> evidence_paths(const fs::path& evidence) {
  std::vector<std::string> out;
  auto bytes = read_file_bounded(evidence, UINT64_MAX);
  if (!bytes) return out;
  const std::string text = utf8_lossy(*bytes);
  for (std::string_view line : split(text, '\n')) {
    auto value = json::parse(line);
    // Lines that don't parse or lack a summary are passed over, because the paths are only used to
    // look up where a held file came from.
    if (!value || !value->is_object()) continue;
    const json::Value* summary = value->find("summary");
    if (summary == nullptr || !summary->is_string()) continue;
    const std::string_view s = summary->as_string();
    const std::size_t at = s.find(kQuarantineKey);
    if (at == std::string_view::npos) continue;
    std::string_view path = s.substr(at + kQuarantineKey.size());
    if (const std::size_t cut = path.find(kPersistenceKey); cut != std::string_view::npos) path = path.substr(0, cut);
    path = trim_white_space(path);
    if (!path.empty()) out.emplace_back(path);
  }
  return out;
}

// The last component of a path written with "/" or "\".
std::string_view last_component(std::string_view path) {
  // Both separators count on every platform, so "C:\t\a.exe" gives "a.exe" wherever the code runs.
  const std::size_t at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// Strips the suffix as often as it occurs: "a.exe.held.held" becomes "a.exe".
std::string without_held_suffixes(std::string name) {
  while (name.ends_with(".held")) name.resize(name.size() - 5);
  return name;
}

// Whether two files hold the same bytes, read piece by piece.
Status same_bytes(const fs::path& a, const fs::path& b) {
  platform::OpenedFile fa = platform::open_for_read(a, platform::ReadWait::NoWait);
  if (!fa.ok()) return err(system_text(a, fa.error));
  platform::OpenedFile fb = platform::open_for_read(b, platform::ReadWait::NoWait);
  if (!fb.ok()) return err(system_text(b, fb.error));
  std::vector<std::uint8_t> ba(1 << 16), bb(1 << 16);
  for (std::uint64_t offset = 0;;) {
    std::error_code ea, eb;
    const std::ptrdiff_t na = read_full_at(fa.fd.get(), ba, offset, ea);
    if (na < 0) return err(system_text(a, ea));
    const std::ptrdiff_t nb = read_full_at(fb.fd.get(), bb, offset, eb);
    if (nb < 0) return err(system_text(b, eb));
    // Files of different length show up as unequal counts. With 70,000 bytes on each side the
    // pieces are 65,536, then 4,464, then 0, and only that shared zero reports a match.
    if (na != nb || !std::equal(ba.begin(), ba.begin() + na, bb.begin())) return err("sealed copy does not match");
    if (na == 0) return {};
    offset += static_cast<std::uint64_t>(na);
  }
}

// The full name identifies the file in markers and messages; the name without its suffixes is what
// gets compared with the evidence and undo records.
struct Candidate {
  fs::path path;
  std::string name;  // NAME
  std::string base;  // BASE
};

// What happened to one held file's move into its set.
struct Imported {
  std::string id;
  fs::path set;
  std::string stored;
  fs::path dest;
};

// Copies, seals and records one held file in a new set, and never changes the held file itself. If
// the copy or the seal fails, the set folder is removed again; once sealing has succeeded, a later
// failure leaves the folder in place.
Result<Imported> import_into_new_set(const fs::path& held, const std::string& original) {
  if (!regular_entry(held)) return err("Hold item is missing.");
  const fs::path root = quarantine_root();
  Imported out;
  out.id = new_quarantine_batch_id();
  out.set = root / utf8_path(out.id);
  if (platform::make_private_dir(out.set)) return err("Could not create quarantine folder.");
  (void)removal::restrict_to_owner_if_present(root);
  (void)removal::restrict_to_owner_if_present(out.set);
  // The set is ours while it is filled: the recovery pass of other batch
  // moves leaves it alone until its manifest is written.
  FillingSet filling(out.set);
  (void)write_set_owner(out.set);
  // The index is 0 because the set holds this one item.
  out.stored = quarantined_name(0, held);
  out.dest = out.set / utf8_path(out.stored);
  if (platform::copy_to_new_file(held, out.dest)) {
    (void)removal::remove_path(out.set);
    return err("Could not copy the hold item into quarantine.");
  }
  if (const fs::path sidecar = removal::permission_sidecar_path(held); regular_entry(sidecar)) {
    (void)platform::copy_to_new_file(sidecar, removal::permission_sidecar_path(out.dest));
  }
  if (!removal::seal_payload_file(out.dest)) {
    (void)removal::remove_path(out.set);
    return err("Could not seal the imported item.");
  }
  // Size and permissions are read from the held file, not from its sealed copy. If they can't be
  // read, the size is recorded as 0 and the permissions stay unset, and the import goes on.
  platform::FileInfo info;
  const std::uint64_t size = platform::stat_path(held, info) ? 0 : info.size;
  std::optional<std::uint32_t> mode;
  std::optional<std::string> sddl;
  if (auto saved = security_descriptor_sddl(held)) {
    mode = saved->unixMode;
    sddl = saved->windowsSddl;
  }
  const std::string reason = original.empty() ? "imported from behaviour hold; original location unknown"
                                              : "imported from behaviour hold";
  QuarantineIntent intent{out.id, std::string(kModule), reason, record_time_now(),
                          {QuarantineIntentItem{original, out.stored, size, mode, sddl, std::nullopt}}, {out.stored}};
  // The intent is written before the manifest, so a stop between the two leaves a journal that
  // describes the item.
  if (!write_quarantine_intent(out.set, intent)) return err("Could not write quarantine intent journal.");
  QuarantineEntry entry{original, out.stored, size, reason, std::string(kModule), record_time_now(), mode, sddl, std::nullopt};
  if (!write_quarantine_manifest(out.set, out.id, kModule, {entry}, size)) {
    return err("Quarantine incomplete — recovery journal retained · batch " + out.id);
  }
  (void)platform::remove_file(out.set / kOwnerFile);
  return out;
}

// The proof that the sealed copy holds the held file's bytes.
Status sealed_copy_matches(const fs::path& dest, const fs::path& held) {
  // The payload is sealed, so it is compared through an opened scan copy and not by its stored
  // bytes.
  auto copy = removal::open_scan_copy(dest);
  if (!copy) return err(std::move(copy).error());
  return same_bytes(copy->path(), held);
}

}  // namespace

// Lists the held files first, then takes each through the same steps: find its original path, fill
// a set, link its undo records, write its receipt, prove the copy, delete the held file, write the
// marker. Most failures are collected as problems so that the other files still get their turn.
Result<std::uint64_t> import_existing_held(const BehaviorResponsePaths& paths) {
  platform::EntryKind hold_kind = platform::EntryKind::Missing;
  // With no hold folder there is nothing to import. This returns before the marker folder is made,
  // so nothing is created.
  if (platform::entry_kind(paths.hold, hold_kind) || hold_kind != platform::EntryKind::Folder) return 0;
  fs::path markers_parent = paths.hold.parent_path();
  // For a bare "hold" with no parent, the markers go inside the hold folder. The listing passes
  // over them there, since a folder is not a regular entry.
  if (markers_parent.empty()) markers_parent = paths.hold;
  const fs::path markers = markers_parent / "hold-imported";
  if (auto ec = platform::make_private_dir(markers)) return err(system_text(markers, ec));

  const std::optional<Receipt> receipt = earlier_receipt(paths.receipt);
  const std::vector<std::string> originals = evidence_paths(paths.evidence);

  // Collected before any work starts, because the loop below deletes files from the folder being
  // listed and needs to know whether there is only one.
  std::vector<Candidate> candidates;
  {
    const std::error_code ec =
        platform::list_folder(paths.hold, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
          const fs::path p = paths.hold / e.name;
          const std::string name = utf8_lossy(e.name.string());
          if (name.starts_with('.') || name.ends_with(".json") || !regular_entry(p)) return true;
          // A marker carries the full held name, so "a.exe.held" is skipped once "a.exe.held.json"
          // exists.
          if (regular_entry(markers / utf8_path(name + ".json"))) return true;
          candidates.push_back({p, name, without_held_suffixes(name)});
          return true;
        });
    if (ec) return err(system_text(paths.hold, ec));
  }
  std::vector<PersistenceRemoval> undo = removal::load_undo_records(paths.undo);
  // Files that already have a marker are not counted. With one file left, all the remaining undo
  // records are given to it.
  const bool single = candidates.size() == 1;

  std::vector<std::string> problems;
  std::uint64_t imported = 0;
  for (const Candidate& c : candidates) {
    std::string original, rule, reason;
    if (receipt && utf8_path(receipt->held) == c.path) {
      original = receipt->original;
      rule = receipt->rule;
      reason = receipt->vantrelReason;
    } else {
      // Searched from the end, so the latest row wins: if the evidence names /a/x.exe and later
      // /b/x.exe, the held file "x.exe.held" gets /b/x.exe. Without a match the original stays
      // empty, and the set records its location as unknown.
      for (auto it = originals.rbegin(); it != originals.rend(); ++it) {
        if (last_component(*it) == c.base) {
          original = *it;
          break;
        }
      }
    }

    auto set = import_into_new_set(c.path, original);
    if (!set) {
      problems.push_back(c.name + ": " + set.error());
      // No marker is written on this path, so the next import tries the file again.
      continue;
    }

    std::vector<PersistenceRemoval> mine;
    for (const PersistenceRemoval& r : undo) {
      const bool belongs = single || (!original.empty() && r.previousContent.find(original) != std::string::npos) ||
                           (!c.base.empty() && r.previousContent.find(c.base) != std::string::npos);
      if (belongs) mine.push_back(r);
    }
    if (!mine.empty()) {
      // The records are saved in the set before their old backups are dropped, so a failed save
      // loses none of them. Erasing them from undo keeps a later file from claiming the same
      // record; the loop walks mine because undo changes under it.
      if (auto st = removal::save_removal_records(set->set / "persistence-undo.json", mine); st) {
        for (const PersistenceRemoval& r : mine) {
          (void)removal::forget_undo_backup(paths.undo, r);
          std::erase(undo, r);
        }
      } else {
        problems.push_back(c.name + ": startup entries not linked (" + st.error() + ")");
      }
    }

    if (auto st = write_behavior_receipt(paths.receipt, Receipt{original, (set->set / utf8_path(set->stored)).string(), rule,
                                                               reason, set->id});
        !st) {
      problems.push_back(c.name + ": receipt not written (" + st.error() + ")");
    }

    // The held file is deleted only after this comparison succeeds. Otherwise it stays where it is
    // and the mismatch is reported.
    if (auto proof = sealed_copy_matches(set->dest, c.path); proof) {
      if (auto ec = platform::remove_file(c.path)) {
        problems.push_back(c.name + ": hold copy not removed (" + system_text(c.path, ec) + ")");
      }
      if (const fs::path sidecar = removal::permission_sidecar_path(c.path); regular_entry(sidecar)) {
        (void)platform::remove_file(sidecar);
      }
    } else {
      problems.push_back(c.name + ": import not verified, hold copy kept (" + proof.error() + ")");
    }

    // Written even when a step after the filling of the set went wrong, because the set exists by
    // then and another run would make a second one. The content is the original path, possibly
    // empty; only the presence of the file is tested.
    const fs::path marker = markers / utf8_path(c.name + ".json");
    removal::WriteStatus written = removal::write_file_atomically(
        marker, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(original.data()), original.size()));
    // This is the one failure in the loop that ends the import at once.
    if (!written) return err(std::move(written).error().message);
    ++imported;
  }

  // A single problem replaces the count with an error, although other files may have been
  // imported: with three files and one failed copy, the caller sees "1 problem(s)" and the other
  // two sets remain.
  if (!problems.empty()) {
    return err("behaviour hold migration: " + std::to_string(problems.size()) + " problem(s): " + join(problems, "; "));
  }
  return imported;
}

}  // namespace velk::quarantine
