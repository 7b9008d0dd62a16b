// Hash-chained JSON-lines files and the engine-vault quarantine record kept
// as chained rows of "ledger.jsonl".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "vantrel/engine/records.h"

namespace velk::engine {

struct ChainRow {
  std::string prev;
  std::string summary;
  std::string hash;
};

std::string chain_escape(std::string_view text);
// hex_lower(sha256(prev + "\n" + summary))
std::string chain_hash(std::string_view prev, std::string_view summary);
// {"prev":…,"summary":…,"hash":…} + "\n"
std::string chain_line(const ChainRow& row);
std::optional<std::string> row_text_field(std::string_view line, std::string_view key);

EngineResult<std::filesystem::path> ensure_file(const std::filesystem::path& file);
EngineResult<ChainRow> ledger_jsonl_append(const std::filesystem::path& file, std::string_view summary);
bool ledger_append(const std::filesystem::path& file, std::string_view summary);

// The verifier: walks the chain from the first non-blank line.
struct ChainVerdict {
  bool intact = true;
  std::uint64_t rows = 0;            // rows read
  std::optional<std::uint64_t> brokenAt;  // 1-based row number of the first bad row
  std::string problem;               // what was wrong there
};
ChainVerdict verify_chain_text(std::string_view text);
ChainVerdict verify_chain_file(const std::filesystem::path& file);

struct VaultQuarantineRecord {
  std::string id;
  std::string originalPath;
  std::string vaultPath;
  std::string sha256;
  std::uint64_t sizeBytes = 0;
  std::string status = "Quarantined";
  std::string detector;
  std::string verdict;
  std::string rule;
  bool restored = false;
  bool deleted = false;
};

std::string percent_encode(std::string_view text);
std::string percent_decode(std::string_view text);  // invalid UTF-8 → U+FFFD
std::string vault_record_summary(const VaultQuarantineRecord& record);
std::optional<VaultQuarantineRecord> parse_vault_record_line(std::string_view line);

velk::Status vault_record_append(const std::filesystem::path& folder, const VaultQuarantineRecord& record);
velk::Result<VaultQuarantineRecord> ledger_find(const std::filesystem::path& folder, std::string_view id);
velk::Result<VaultQuarantineRecord> vault_delete(const std::filesystem::path& folder, std::string_view id,
                                                 const std::filesystem::path& evidence_file);

// The list view of one item: every field copied, status from the flags.
VaultQuarantineRecord quarantine_item_view(const VaultQuarantineRecord& row);
std::string quarantine_status_word(bool restored, bool deleted);

// Small name helpers.
std::string exe_stem_lower(std::string_view path);

}  // namespace velk::engine
