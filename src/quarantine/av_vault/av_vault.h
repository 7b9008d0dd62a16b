// The engine-vault quarantine: the folder of single files that the scan
// engine's service decision blocked, and the worker that puts a file there.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "vantrel/engine/chained_ledger.h"
#include "velk/base/result.h"

namespace velk::quarantine {

// OSTEL_AV_QUARANTINE_ROOT when set, valid UTF-8 and not empty, else the
// quarantine root joined with "av-vault". Not created.
std::filesystem::path av_quarantine_root();
// The root, created with its parents (0700); else the system's error text.
velk::Result<std::filesystem::path> ensure_av_quarantine_root();
// The root's "evidence.jsonl", created empty when missing (an existing one is
// left as it is); else the error text of the step that failed.
velk::Result<std::filesystem::path> av_quarantine_evidence_path();

// Largest file the worker vaults: 64 MiB.
inline constexpr std::uint64_t kAvVaultMaxBytes = 64ull * 1024 * 1024;

// Scans the file with the process-wide service core and, when it is blocked,
// opens it through its folder without following a link (a link met there:
// "refused quarantine source (link on the path): <path>"), asks the guard
// again about the real path of what was opened ("refused quarantine source
// (forbidden): <real path>"), copies it into the vault (as the item id,
// owner-only, fsynced), proves the copy by its SHA-256, appends the ledger
// record, and only then removes the original from the folder it was opened
// in, while that entry is still the copied file, and writes the evidence
// row. A failure before the removal (a held ledger lock included) leaves the
// original and no copy. An original that cannot be removed gets a newer row
// with `deleted` true and its copy is discarded. The record carries the real
// size. Failure: the refusal or error text.
//
// Fault points (support/fault_point.h): "quarantine.copy-written",
// "quarantine.row-written", "quarantine.original-removed".
velk::Result<engine::VaultQuarantineRecord> quarantine_av_path(std::string_view path);

// The copies in the root that no row of its "ledger.jsonl" names (a process
// ended between the copy and its row), by the names the worker gives copies.
// Listed for the start-up log; never removed.
std::vector<std::filesystem::path> av_vault_unrecorded_copies();

}  // namespace velk::quarantine
