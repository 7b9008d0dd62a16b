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

// Stalls the file: vault path first, latch path when that fails.
EngineResult<StallRecord> vault_quarantine_file(const VaultPaths& paths, const std::filesystem::path& file,
                                                const HouseholdReport& report);
// Puts the row's file back (or beside its place as name + ".restored").
EngineResult<StallRecord> vault_restore(const VaultPaths& paths, const std::string& id);
// Overwrites and deletes the stored file and drops the row.
EngineResult<StallRecord> vault_purge(const std::filesystem::path& ledger, const std::string& id);
// All rows, newest first; an unreadable file gives none.
std::vector<StallRecord> read_quarantine_ledger(const std::filesystem::path& ledger);

// Inner operations, exposed for tests and the ledger's own tools.
std::string new_stall_id();
EngineResult<void> write_quarantine_ledger(const std::filesystem::path& ledger, const std::vector<StallRecord>& rows);
std::string ledger_row_line(const StallRecord& row);  // one line, "\n" included

}  // namespace velk::engine
