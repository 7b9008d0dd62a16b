/*
 * Turns single ledger lines into entries and back through the JSON codec, which takes keys and
 * order from the shapes in the header. The remaining functions filter, loaded entries by event and
 * folder listings by file name.
 */
#include "quarantine/evidence_ledger/evidence_ledger_entry.h"

#include <system_error>

#include <velk/platform/file_ops.h>

#include "velk/base/text.h"

namespace velk::evidence {

namespace fs = std::filesystem;

velk::Result<EvidenceLedgerEntry> decode_evidence_ledger_entry(std::string_view line) {
  return json::decode_text<EvidenceLedgerEntry>(line);
}

velk::Result<EvidenceLedgerEvent> decode_evidence_ledger_event(const json::Value& v) {
  return json::decode<EvidenceLedgerEvent>(v);
}

std::string encode_evidence_ledger_entry(const EvidenceLedgerEntry& e) { return json::encode(e); }

namespace {

std::vector<EvidenceLedgerEntry> copies_where(std::span<const EvidenceLedgerEntry> entries, bool markers) {
  std::vector<EvidenceLedgerEntry> out;
  for (const EvidenceLedgerEntry& e : entries) {
    // Copied when being a marker matches the kind asked for: with `markers` false, a Restore gives
    // false == false and is kept.
    if ((e.body.event == EvidenceLedgerEvent::Compaction) == markers) out.push_back(e);
  }
  return out;
}

}  // namespace

std::vector<EvidenceLedgerEntry> live_entries(std::span<const EvidenceLedgerEntry> entries) {
  return copies_where(entries, false);
}

std::vector<EvidenceLedgerEntry> compaction_markers(std::span<const EvidenceLedgerEntry> entries) {
  return copies_where(entries, true);
}

// Prefix and suffix cannot overlap, as the prefix holds no dot, so the shortest name accepted is
// "evidence-archive-.jsonl".
bool is_archive_file_name(std::string_view name) {
  return name.starts_with(kArchivePrefix) && name.ends_with(kArchiveSuffix);
}

std::vector<fs::path> list_archive_files(const fs::path& folder) {
  std::vector<fs::path> out;
  (void)platform::list_folder(folder, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
    std::string name;
    try {
      const std::u8string u8 = e.name.u8string();
      name.assign(u8.begin(), u8.end());
    } catch (const std::exception&) {
      return true;  // a name that has no UTF-8 form
    }
    // Where file names are plain bytes, u8string hands them over unconverted and does not throw,
    // so the text is checked here as well.
    if (!is_valid_utf8(name) || !is_archive_file_name(name)) return true;
    out.push_back(folder / e.name);
    return true;
  });
  return out;
}

}  // namespace velk::evidence
