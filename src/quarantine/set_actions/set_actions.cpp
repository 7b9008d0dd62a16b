/*
 * Plans quarantine moves and manages the sets already held: lists them, exports their metadata,
 * records a restore location and deletes a set or one item for good. A set is a folder under the
 * quarantine root whose manifest.json says what it holds, and the functions here share no other
 * state. Listing and export import held items and recover sets before they read the manifests. A
 * change first resolves the set id to a path under the root, then holds that set's lock from there
 * to its end. Both purges demand consent and a valid confirmation token before they resolve a
 * path.
 */
#include "quarantine/set_actions/set_actions.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include <velk/platform/clock.h>
#include <velk/platform/folder_walk.h>

#include "quarantine/behavior_response/behavior_response.h"
#include "quarantine/path_guard/path_guard.h"
#include "quarantine/path_guard/quarantine_paths.h"
#include "quarantine/sets/set_lock.h"
#include "quarantine/sets/sets.h"
#include "support/files.h"
#include "velk/base/paths.h"
#include "velk/base/time.h"
#include "velk/removal/confirm.h"
#include "velk/removal/perms.h"
#include "velk/removal/seal.h"
#include "velk/removal/vault.h"

namespace velk::quarantine::set_forms {

// The manifest the threat quarantine writes: id, createdAt and entries of
// originalPath, quarantinedName and movedAt, without sizes or module.
struct PlainSetManifest {
  std::string id;
  std::string createdAt;
  std::vector<ManifestEntry> entries;
};

}  // namespace velk::quarantine::set_forms

template <>
struct velk::json::RecordShape<velk::quarantine::set_forms::PlainSetManifest> {
  using T = velk::quarantine::set_forms::PlainSetManifest;
  static constexpr std::string_view name = "PlainSetManifest";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("createdAt", &T::createdAt), field("entries", &T::entries)};
};

namespace velk::quarantine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifest = "manifest.json";
// A manifest is small; anything far larger is not read as one.
constexpr std::uint64_t kManifestMaxBytes = 64ull << 20;
// Caps the listing only; the metadata export takes every readable set.
constexpr std::size_t kListedSets = 40;
constexpr std::string_view kConsentRequired = "permanent delete refused: explicit consent is required";
constexpr std::string_view kPathPolicy = "Refused quarantine delete (path policy).";
constexpr std::string_view kNotInSet = "That item is not in this quarantine set.";

// `batch` is nullopt when a whole-set purge stops before its id has resolved to a path; a purge of
// one entry reports the id in every case.
ReclaimResult reclaim(std::string_view command, bool ok, std::string summary, std::string detail,
                      std::optional<std::string> batch) {
  ReclaimResult r;
  r.ok = ok;
  r.summary = std::move(summary);
  r.detail = std::move(detail);
  r.command = std::string(command);
  r.batchId = std::move(batch);
  return r;
}

Result<std::string> read_manifest_text(const fs::path& set) { return read_file_bounded(set / kManifest, kManifestMaxBytes); }

// Replaces the whole manifest, so the caller must hold the set's lock since before its read;
// otherwise a change made in between would be overwritten.
Status write_manifest(const fs::path& set, const QuarantineBatch& batch) {
  return atomic_write_private(set / kManifest, json::encode_pretty(batch));
}

// Deletes a file or a folder with everything in it, never through a link;
// a path that names nothing is an error here.
Status delete_item(const fs::path& path) {
  // Looks at the link itself, so a link whose target is gone still counts as present and can be
  // deleted.
  if (!platform::exists(path, platform::Links::NotFollowed)) {
    return err(std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  return removal::remove_path(path);
}

// Expects text already in lower case and matches plain substrings. The space in "rule " matters:
// "rule 7" matches, "rules" alone does not.
bool contains_reason_word(std::string_view lowered) {
  static constexpr std::string_view kWords[] = {"vantrel",   "yara",          "defender",      "xprotect", "gatekeeper",
                                                "engine",    "behaviour rule", "behavior rule", "rule ",    "heuristic",
                                                "deterministic", "kernel",     "minifilter"};
  for (std::string_view w : kWords) {
    if (lowered.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// A dry run that moves nothing. Each requested path gives one item in the same order, and a
// repeated path counts again: a 10-byte file named twice gives totalBytes 20 and allowedCount 2.
QuarantinePlan quarantine_plan(const std::vector<std::string>& paths, std::string_view reason) {
  QuarantinePlan plan;
  for (const std::string& requested : paths) {
    QuarantinePlanItem item{requested, 0, std::string(reason), false, ""};
    auto checked = validate_quarantine_source(requested);
    if (!checked) {
      // The guard's own error text becomes the note, so the plan shows why the path was refused.
      item.note = checked.error();
    } else if (!platform::exists(*checked, platform::Links::Followed)) {
      item.note = "Missing.";
    } else {
      item.allowed = true;
      item.sizeBytes = estimate_item_size(*checked);
      item.note = "OK to quarantine.";
    }
    // A refused item keeps size 0 and stays out of the total; the two counts together equal the
    // number of items.
    if (item.allowed) {
      plan.totalBytes += item.sizeBytes;
      ++plan.allowedCount;
    } else {
      ++plan.refusedCount;
    }
    plan.items.push_back(std::move(item));
  }
  return plan;
}

// A failed import is only printed, so listing and export go on with the sets that are there.
void import_held_items() {
  auto imported = import_existing_held(behavior_response_paths());
  if (!imported) std::fprintf(stderr, "%s\n", imported.error().c_str());
}

// Best effort: a root that cannot be walked gives an empty list, and a folder whose manifest is
// missing, too large or undecodable is skipped without hiding the others.
std::vector<QuarantineBatch> read_quarantine_sets() {
  std::vector<QuarantineBatch> sets;
  const fs::path root = quarantine_root();
  (void)platform::list_folder(root, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
    auto text = read_manifest_text(root / e.name);
    if (!text) return true;
    auto batch = json::decode_text<QuarantineBatch>(*text);
    if (batch) sets.push_back(std::move(*batch));
    return true;
  });
  // Compares `createdAt` as text, newest first, which relies on the timestamps sharing one format.
  // Sets with equal times keep the order of the folder walk.
  std::stable_sort(sets.begin(), sets.end(),
                   [](const QuarantineBatch& a, const QuarantineBatch& b) { return a.createdAt > b.createdAt; });
  return sets;
}

std::vector<QuarantineBatch> quarantine_list_batches() {
  // Import and recovery come before the read, so the list reflects whatever they changed on disk.
  import_held_items();
  (void)recover_quarantine_sets();
  const fs::path root = quarantine_root();
  // Permissions and seal are applied only to a root that exists; their failure does not stop the
  // listing.
  if (platform::exists(root, platform::Links::Followed)) {
    (void)removal::restrict_to_owner_if_present(root);
    (void)seal_quarantine_root(root);
  }
  std::vector<QuarantineBatch> sets = read_quarantine_sets();
  // Cut after the sort, so the oldest sets drop out: of 55 sets, the newest 40 remain.
  if (sets.size() > kListedSets) sets.resize(kListedSets);
  return sets;
}

// Replaces a reason that names a detection source with one general sentence. "YARA rule hit" is
// lowered, contains "yara" and is replaced; a reason without a listed word comes back with its
// original case.
std::string export_reason(std::string_view reason) {
  std::string lowered(reason);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return contains_reason_word(lowered) ? std::string("Detected as harmful software.") : std::string(reason);
}

Result<std::string> quarantine_export_metadata() {
  import_held_items();
  (void)recover_quarantine_sets();
  (void)seal_quarantine_root(quarantine_root());
  QuarantineMetadataExport doc;
  doc.exportedAt = rfc3339_exact(platform::clock().wall_now(), false);
  doc.fileContents = "omitted";
  doc.batches = read_quarantine_sets();
  // Rewrites only the copies in the export; the manifests on disk keep their full reasons.
  for (QuarantineBatch& b : doc.batches) {
    for (QuarantineEntry& e : b.entries) e.reason = export_reason(e.reason);
  }
  return json::encode_pretty(doc);
}

// Fills in the original path of an item that has none. It never replaces a recorded one, and it
// moves no file.
Status quarantine_set_restore_location(std::string_view batch_id, std::string_view quarantined_name,
                                       std::string_view destination) {
  auto set = resolve_quarantine_path(quarantine_root(), batch_id);
  if (!set) return err(set.error());
  auto checked = validate_restore_destination(destination);
  if (!checked) return err(checked.error());
  if (is_protected_path(checked->string())) return err("That location is protected. Choose another place.");

  // Taken before the read and held until return, so the manifest checked here is the one written
  // back.
  const SetManifestLock lock(*set);
  auto text = read_manifest_text(*set);
  if (!text) return err(text.error());
  auto batch = json::decode_text<QuarantineBatch>(*text);
  if (!batch) return err(batch.error());
  auto entry = std::find_if(batch->entries.begin(), batch->entries.end(),
                            [&](const QuarantineEntry& e) { return e.quarantinedName == quarantined_name; });
  if (entry == batch->entries.end()) return err(std::string(kNotInSet));
  if (!entry->originalPath.empty()) return err("This item already has an original location.");
  // Stores the path the validation returned, not the text of the request.
  entry->originalPath = checked->string();
  return write_manifest(*set, *batch);
}

ReclaimResult purge_quarantine_set(std::string_view batch_id, bool consent, std::string_view token) {
  constexpr std::string_view kCommand = "quarantine_purge";
  if (!consent) return reclaim(kCommand, false, std::string(kConsentRequired), "", std::nullopt);
  // The subject includes the id, so for set "b1" the token is checked against "purge-batch:b1".
  if (auto st = removal::verify_purge_confirmation("purge-batch:" + std::string(batch_id), token); !st) {
    return reclaim(kCommand, false, st.error(), "", std::nullopt);
  }
  auto set = resolve_quarantine_path(quarantine_root(), batch_id);
  if (!set) return reclaim(kCommand, false, std::string(kPathPolicy), set.error(), std::nullopt);
  const SetManifestLock lock(*set);
  if (auto st = delete_item(*set); !st) {
    return reclaim(kCommand, false, "Could not delete the quarantine batch.", st.error(), std::string(batch_id));
  }
  return reclaim(kCommand, true, "Permanently deleted quarantine batch " + std::string(batch_id) + ".", set->string(),
                 std::string(batch_id));
}

// Removes the manifest entry first and the file second, and puts the old manifest back if the file
// cannot be deleted.
ReclaimResult purge_quarantine_entry(std::string_view batch_id, std::string_view quarantined_name, bool consent,
                                     std::string_view token) {
  constexpr std::string_view kCommand = "quarantine_purge_entry";
  const std::string id(batch_id);
  const auto fail = [&](std::string summary, std::string detail) {
    return reclaim(kCommand, false, std::move(summary), std::move(detail), id);
  };
  if (!consent) return fail(std::string(kConsentRequired), "");
  // Names both the set and the item, for example "purge-entry:b1:a.bin", and so differs from the
  // subject of a whole-set purge.
  const std::string subject = "purge-entry:" + id + ":" + std::string(quarantined_name);
  if (auto st = removal::verify_purge_confirmation(subject, token); !st) return fail(st.error(), "");
  const fs::path root = quarantine_root();
  auto set = resolve_quarantine_path(root, batch_id);
  if (!set) return fail(std::string(kPathPolicy), set.error());
  // Resolved only as a check on the name; the path to delete is built further down from the set
  // and the name.
  auto item = resolve_quarantine_path(root, batch_id, quarantined_name);
  if (!item) return fail(std::string(kPathPolicy), item.error());

  const SetManifestLock lock(*set);
  // The exact text is kept, because it is what gets written back when the delete fails.
  auto before = read_manifest_text(*set);
  if (!before) return fail("Quarantine set not found.", id);
  bool now_empty = false;
  // The full form is tried first and the plain one only when that does not decode. A manifest that
  // fits neither stops the purge before anything is changed.
  if (auto batch = json::decode_text<QuarantineBatch>(*before)) {
    const std::size_t removed = std::erase_if(
        batch->entries, [&](const QuarantineEntry& e) { return e.quarantinedName == quarantined_name; });
    // An unlisted name ends here, so a file that merely lies in the set folder, such as the
    // manifest, is not deleted unless an entry names it.
    if (removed == 0) return fail(std::string(kNotInSet), std::string(quarantined_name));
    // Summed again from the entries that remain: sizes 10, 20 and 30 without the 20 give 40.
    batch->totalBytes = 0;
    for (const QuarantineEntry& e : batch->entries) batch->totalBytes += e.sizeBytes;
    if (auto st = write_manifest(*set, *batch); !st) return fail("Could not update the quarantine set.", st.error());
    now_empty = batch->entries.empty();
  } else if (auto plain = json::decode_text<set_forms::PlainSetManifest>(*before)) {
    // A set of the threat quarantine keeps its own, shorter form.
    const std::size_t removed = std::erase_if(
        plain->entries, [&](const ManifestEntry& e) { return e.quarantinedName == quarantined_name; });
    if (removed == 0) return fail(std::string(kNotInSet), std::string(quarantined_name));
    if (auto st = atomic_write_private(*set / kManifest, json::encode_pretty(*plain)); !st)
      return fail("Could not update the quarantine set.", st.error());
    now_empty = plain->entries.empty();
  } else {
    return fail("Quarantine set details could not be read.", "");
  }

  // The item itself, never through a link: a name that is a link loses the link.
  const fs::path target = *set / utf8_path(quarantined_name);
  // An item already gone from disk is no error; its entry has been removed and the purge still
  // succeeds.
  if (platform::exists(target, platform::Links::NotFollowed)) {
    if (auto st = removal::remove_path(target); !st) {
      (void)atomic_write_private(*set / kManifest, *before);
      return fail("Could not delete the quarantined item.", st.error());
    }
  }
  (void)removal::remove_permission_sidecar(target);
  // With the last entry gone the whole folder goes, manifest included. The result is ignored
  // because the requested item is already deleted.
  if (now_empty) (void)removal::remove_path(*set);
  return reclaim(kCommand, true, "Permanently deleted 1 item from quarantine.", std::string(quarantined_name), id);
}

}  // namespace velk::quarantine
