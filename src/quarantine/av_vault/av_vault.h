// The engine-vault quarantine: the folder of single files that the scan
// engine's service decision blocked, and the worker that puts a file there.
#pragma once

#include <filesystem>
#include <string_view>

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
// copies it into the vault (as the item id, owner-only), proves the copy by
// its SHA-256, removes the original, writes the evidence row and the ledger
// record. The record carries the real size. Failure: the refusal or error
// text.
velk::Result<engine::VaultQuarantineRecord> quarantine_av_path(std::string_view path);

}  // namespace velk::quarantine
