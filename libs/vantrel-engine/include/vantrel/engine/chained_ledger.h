// Hash-chained JSON-lines files and the engine-vault quarantine record kept
// as chained rows of "ledger.jsonl".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vantrel/engine/records.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::engine {

struct ChainRow {
  std::string prev;
  std::string summary;
  std::string hash;
};

std::string chain_escape(std::string_view text);
// to_hex(sha256(prev + "\n" + summary))
std::string chain_hash(std::string_view prev, std::string_view summary);
// {"prev":…,"summary":…,"hash":…} + "\n"
std::string chain_line(const ChainRow& row);
// The value after the first `"key":"`, read up to its closing quotation mark;
// a backslash and the character after it stand for that character. Absent
// when there is no such key or no closing quotation mark.
std::optional<std::string> row_text_field(std::string_view line, std::string_view key);
// row_text_field, except that a backslash followed by "n" stands for a line
// feed: the reading of chains whose summaries may hold line feeds.
std::optional<std::string> evidence_row_field(std::string_view line, std::string_view key);

EngineResult<std::filesystem::path> ensure_file(const std::filesystem::path& file);
// Appends one row to an existing chained file. Appends to one file never
// overlap: within the process they are serialised per file, and between
// processes the appender holds the lock on the file "<file>.lock" (an
// operating-system lock, see support/lock_file.h) from reading the last hash
// to the end of its write. A busy lock fails with
// "chained ledger locked: <lock path>".
// A summary that is not valid UTF-8 is read lossily first. The row is
// fsynced before the call returns.
EngineResult<ChainRow> ledger_jsonl_append(const std::filesystem::path& file, std::string_view summary);
bool ledger_append(const std::filesystem::path& file, std::string_view summary);

// The verifier: walks the chain from the first non-blank line (blank lines
// are skipped everywhere) and reports the first row whose prev or hash is
// wrong, or that lacks one of the three fields.
struct ChainVerdict {
  bool intact = true;
  std::uint64_t rows = 0;            // non-blank rows in the text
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
// "Deleted" when deleted (whatever restored says), else "Restored", else
// "Quarantined".
std::string quarantine_status_word(bool restored, bool deleted);

// Small name helpers.

// The lower-cased file name without its ".exe" endings (velk/base/strings.h).
using velk::exe_stem_lower;

// Copies of the names of the entries whose kind is one of the first three
// values of its enumeration and whose name is not blank, in order; names are
// not trimmed. Entry has an enumeration member `kind` and a text `name`.
template <class Entry>
std::vector<std::string> named_entry_names(std::span<const Entry> entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    const auto code = static_cast<long long>(e.kind);  // the enumeration's values count from 0
    if (code < 0 || code > 2) continue;
    if (velk::trim_unicode_white_space(velk::utf8_lossy(e.name)).empty()) continue;
    out.push_back(e.name);
  }
  return out;
}

}  // namespace velk::engine

// The list view of an engine-vault item as the web UI receives it.
template <>
struct velk::json::RecordShape<velk::engine::VaultQuarantineRecord> {
  using T = velk::engine::VaultQuarantineRecord;
  static constexpr std::string_view name = "VaultQuarantineRecord";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),           field("originalPath", &T::originalPath), field("vaultPath", &T::vaultPath),
      field("sha256", &T::sha256),   field("sizeBytes", &T::sizeBytes),       field("detector", &T::detector),
      field("verdict", &T::verdict), field("rule", &T::rule),                 field("status", &T::status),
      field("restored", &T::restored), field("deleted", &T::deleted)};
};
