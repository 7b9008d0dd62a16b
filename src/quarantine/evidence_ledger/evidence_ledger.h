// The evidence ledger: an append-only, hash-chained JSON Lines file
// ("evidence.jsonl") of remediation decisions, restores, compactions and the
// secret-vault tool's audit events, written by several processes.
//
// Every append runs under the process-wide ledger mutex and then the
// cross-process lock "evidence.lock" (support/lock_file.h: an operating-
// system lock that ends with its holder, so a writer that died never blocks
// the next). Above 499 entries an append first compacts: the oldest rows go,
// unchanged, to an archive "evidence-archive-<UTC time>.jsonl" beside the
// ledger (at most 5 are kept), together with every line the load could not
// read, and a marker at the top of the file records what left; the kept rows
// are re-chained from that marker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarantine/evidence_ledger/evidence_ledger_entry.h"
#include "velk/base/result.h"

namespace velk::evidence {

// What a writer hands to the append: an entry without id and chain fields.
using EvidenceLedgerContent = EvidenceLedgerBody;

// The start of every chain: the prevHash of a new ledger's first entry and of
// every compaction marker, and the terminal hash of a marker that archived
// nothing. Every writer of the ledger uses this one value.
inline constexpr std::string_view kEvidenceChainStart =
    "0000000000000000000000000000000000000000000000000000000000000000";

inline constexpr std::string_view kEvidenceRulesetVersion = "2026.07.1";

// The ledger folder: OSTEL_EVIDENCE_LEDGER_ROOT when set and valid Unicode
// (exactly as given, also when empty), else <LOCALAPPDATA or ".">/OSTEL/
// EvidenceLedger. Created with its parents on every call (failures ignored).
std::filesystem::path evidence_ledger_root();
// evidence_ledger_root()/evidence.jsonl
std::filesystem::path evidence_ledger_path();

// SHA-256 hex over prevHash + "\n" + the compact JSON of the 24 content
// fields followed by `id` and `prevHash`.
std::string compute_entry_hash(const EvidenceLedgerContent& content, std::string_view id, std::string_view prev_hash);

// Stores one entry and returns it, or the error text. The only writer of
// the ledger file.
Result<EvidenceLedgerEntry> evidence_ledger_append(EvidenceLedgerContent content);

// Whether an append could work, without writing an entry.
Status probe_evidence_ledger();

// The readable entries of a ledger file in file order (a file that cannot
// be opened is empty). Reading stops at the first line that is not UTF-8;
// lines that do not parse as an entry are skipped.
std::vector<EvidenceLedgerEntry> load_evidence_ledger(const std::filesystem::path& path);

// The readable entries of ledger text, read as load_evidence_ledger reads
// the file.
std::vector<EvidenceLedgerEntry> parse_evidence_ledger(std::string_view text);

// The time stamp of the entries: RFC 3339 UTC with "+00:00" and 0, 3, 6
// or 9 fraction digits as needed.
std::string evidence_time_now();

}  // namespace velk::evidence
