// The engine vault: reversible quarantine ("stall") of one file as an
// encrypted vault object (or, when that fails, a plain latched copy), with
// its rows in the vault's "ledger.tsv".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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
};

// Creates base/quarantine with all missing parents.
EngineResult<VaultPaths> quarantine_ledger_paths(const std::filesystem::path& base);

// Stalls the file: vault path first, latch path when that fails. The vault
// key (".host.key", its data-protection blob) is made only for a vault that
// holds no objects yet.
EngineResult<StallRecord> vault_quarantine_file(const VaultPaths& paths, const std::filesystem::path& file,
                                                const HouseholdReport& report);
// Puts the row's file back (or beside its place as name + ".restored", then
// ".restored.1", ".restored.2" ...; nothing is overwritten). Only a file
// directly inside the vault folder named for the row is acted on. An object
// that another unrestored row of the same content names stays in place;
// restored ids are remembered in "ledger.tsv.restored" beside the ledger.
EngineResult<StallRecord> vault_restore(const VaultPaths& paths, const std::string& id);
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
// read as UTF-8 is first moved to "ledger.tsv.unreadable-<secs>-<n>".
EngineResult<void> write_quarantine_ledger(const std::filesystem::path& ledger, const std::vector<StallRecord>& rows);
std::string ledger_row_line(const StallRecord& row);  // one line, "\n" included

}  // namespace velk::engine
