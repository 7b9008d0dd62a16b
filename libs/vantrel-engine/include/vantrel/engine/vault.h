// The engine vault: reversible quarantine ("stall") of one file as an
// encrypted vault object (or, when that fails, a plain latched copy), with
// its rows in the vault's "ledger.tsv" (one row appended per stall).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantrel/engine/household.h"
#include "vantrel/engine/records.h"

namespace velk::engine {

struct VaultPaths {
  std::filesystem::path vault;   // base/quarantine
  std::filesystem::path ledger;  // base/ledger.tsv (beside the vault folder)
};

struct StallRecord {
  std::string id;
  std::string original;
  std::string stalled;
  std::string sha256;
  std::string verdict;
  std::uint32_t score = 0;
  std::vector<RuleHit> hits;
  std::uint64_t when = 0;
  std::optional<std::string> restoredTo;
  bool destroyed = false;
  // On the record a restore returns: the stored file stayed in the vault
  // because another unrestored row of the same content still needs it.
  bool storedKeptForOtherRows = false;
};

// Judges a place outside the vault that a stall or restore is about to act
// on, by its real path (the path of what was opened, every link resolved):
// nothing lets it, a text refuses it with that text. An empty judge lets
// everything.
using PlaceJudge = std::function<std::optional<std::string>(const std::filesystem::path& real)>;

// Creates base/quarantine with all missing parents.
EngineResult<VaultPaths> quarantine_ledger_paths(const std::filesystem::path& base);

// Stalls the file: vault path first, latch path when that fails. The vault
// key (".host.key", its data-protection blob) is made only for a vault that
// holds no objects yet.
//
// The file is opened once, its folder reached step by step without following
// a link ("stall refused: link on the source path: <path>" when one is met),
// and `judge` sees the real path of what was opened. A file that is not
// regular is refused ("stall refused: not a regular file: <path>"), and so is
// one larger than the vault's free space ("not enough free space in the
// vault: <free> bytes free, <needed> needed"). Both paths are written ahead:
// the stored file is written and fsynced, its name made durable, then its
// row is appended to the ledger and fsynced, and only then is the source
// removed from the folder it was opened in, while that entry is still the
// file that was copied; a failure before that leaves the source and records
// nothing. The source is read once, digested while it is sealed piece by
// piece (1 MiB), so memory does not grow with the file.
//
// Fault points (support/fault_point.h), in order: "stall.object-written",
// "stall.object-placed", "stall.row-written", "stall.source-removed" on the
// vault path; "latch.copy-written", "latch.row-written",
// "latch.source-removed" on the latch path.
EngineResult<StallRecord> vault_quarantine_file(const VaultPaths& paths, const std::filesystem::path& file,
                                                const HouseholdReport& report, const PlaceJudge& judge = {});

// One file of a batch of stalls and the report that caused it.
struct StallRequest {
  std::filesystem::path file;
  HouseholdReport report;
};
// Stalls the files as vault_quarantine_file does, one answer per request in
// their order, with the same write-ahead order for each file; what a batch
// shares is done once for a group of files (at most 128, whose sources are
// held open meanwhile): the vault folder's flush after their objects are
// placed, and the append and flush of their rows, under one hold of the
// ledger lock; a few files of a group are sealed side by side, so that the
// flush of one object overlaps the sealing of the others. The fault points
// pass once per group ("stall.object-written" and "stall.source-removed"
// once per file).
std::vector<EngineResult<StallRecord>> vault_quarantine_files(const VaultPaths& paths, std::span<const StallRequest> requests,
                                                              const PlaceJudge& judge = {});
// Puts the row's file back (or beside its place as name + ".restored", then
// ".restored.1", ".restored.2" ...; nothing is overwritten). Only a file
// directly inside the vault folder named for the row is acted on. An object
// that another unrestored row of the same content names stays in place
// (storedKeptForOtherRows on the answer); restored ids are remembered in
// "ledger.tsv.restored" beside the ledger.
//
// The destination's folder is judged as named, then opened step by step
// without following a link (missing folders made; "restore refused: link on
// the destination path: <folder>" when one is met) and judged again by its
// real path. The file is written there under a temporary name
// ("<name>.restoring.tmp"), opened piece by piece with its tag and digest
// checked, fsynced, and only then renamed, never over an existing file.
// Fault points: "restore.temporary-written", "restore.placed".
EngineResult<StallRecord> vault_restore(const VaultPaths& paths, const std::string& id, const PlaceJudge& judge = {});
// Overwrites and deletes the stored file and drops the row; the vault folder
// is the "quarantine" folder beside the ledger. A stored file still needed by
// another unrestored row stays.
EngineResult<StallRecord> vault_purge(const std::filesystem::path& ledger, const std::string& id);
// All rows, newest first; an unreadable file gives none.
std::vector<StallRecord> read_quarantine_ledger(const std::filesystem::path& ledger);

// Inner operations, exposed for tests and the ledger's own tools.
// 12 hex digits of the current second, "-", 8 random hex digits (21 characters).
std::string new_stall_id();
// Takes the ledger lock ("ledger.tsv.lock"); an existing ledger that cannot be
// read as UTF-8 is first moved to "ledger.tsv.unreadable-<secs>-<n>". The file
// lists the rows oldest first (stalls append to it), and says so in
// "ledger.tsv.oldest-first" beside it; a ledger without that note is read
// newest row first.
EngineResult<void> write_quarantine_ledger(const std::filesystem::path& ledger, const std::vector<StallRecord>& rows);
std::string ledger_row_line(const StallRecord& row);  // one line, "\n" included

// The start-up pass over a vault: removes the temporaries of objects
// ("<digest>.vault.tmp", "<digest>.vault.<hex>.tmp") that have not changed for
// a minute, and lists, under the ledger lock, the objects and latched copies
// that no row names (a process ended between writing one and its row).
// Those are never removed. Under the same lock it removes the temporaries a
// restore cut short left beside a row's destination ("<name>.restoring.tmp",
// "<name>.restoring.<hex>.tmp"), where it is a regular file of this user
// unchanged for a minute and the row's stored copy is still there; they are
// listed with the other removed temporaries.
struct VaultTidyReport {
  std::vector<std::filesystem::path> removedTemporaries;
  std::vector<std::filesystem::path> unrecorded;
  bool ledgerBusy = false;        // the ledger lock was held: nothing listed
  bool ledgerUnreadable = false;  // the ledger is not UTF-8 text: nothing listed
};
VaultTidyReport vault_startup_tidy(const VaultPaths& paths);

}  // namespace velk::engine
