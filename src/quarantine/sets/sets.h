// Quarantine sets: moving a list of files and folders into one new set
// under the quarantine root, so that they can be restored later.
//
// Every call first finishes the sets that an earlier run left half committed
// (an intent journal and no manifest) and seals the plain payloads of every
// set; both run under one cross-process lock, and both pass over a set that
// a running process is still filling (its owner file) and over the engine
// vault's folder. Each path is judged once by the path guard and recorded
// in the set's journal, written once before anything moves; then the items
// move up to 64 side by side: a file is sealed while it is copied in (its
// permissions saved beside it) and its source removed once the group's
// sealed files are in place, a folder or a link moves by the vault's rename.
// The set's manifest follows. The result's
// `detail` is a line-by-line account of what happened to each path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/records/results.h"
#include "velk/base/result.h"
#include "velk/removal/perms.h"

namespace velk::quarantine {

ReclaimResult quarantine_batch_move(const std::vector<std::string>& paths, std::string_view module,
                                    std::string_view reason);

// One program image, under the module "threat_detection": the batch id, or
// the refusal text.
Result<std::string> quarantine_detected_program(std::string_view image_path);

// A file's length (a link at the path is not followed and counts 0), or the listed sizes of a folder's first
// 500 entries and of the files among the first 200 entries of each of its
// sub-folders. Never fails (0 when nothing can be read).
std::uint64_t estimate_item_size(const std::filesystem::path& path);

// The saved access of an item in this system's form: where the system keeps
// security descriptors, the SDDL text of its owner, group and access list
// (no mode); else its permission bits (no SDDL). Or the error text.
Result<removal::SavedPermissions> security_descriptor_sddl(const std::filesystem::path& path);

// A display name: the last non-empty piece of the original path split at "/"
// and "\", else the quarantined name without its "NNN_" prefix.
std::string quarantined_original_name(std::string_view original_path, std::string_view quarantined_name);

// The recovery pass on its own, under the sets' lock (waited for briefly;
// nothing is done when another call holds it): every set that a process
// which no longer runs left without a manifest is committed from its
// journal (a file sealed into it whose source still holds the same bytes
// has its move finished, the source removed), and a set that holds nothing
// is removed.
std::vector<std::string> recover_quarantine_sets();

// Seals the plain payloads of every set under `root`, never entering the
// engine vault's folder (paths::av_quarantine_root) nor a set that a running
// process is filling. The number of files sealed.
std::uint64_t seal_quarantine_root(const std::filesystem::path& root);

// The cross-process lock of the recovery pass and the sweep: a sibling of
// the root ("<root name>.sets.lock"), outside the swept tree.
std::filesystem::path quarantine_sets_lock_path(const std::filesystem::path& root);

}  // namespace velk::quarantine
