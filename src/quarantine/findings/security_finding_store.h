// The security finding store: findings.jsonl, one
// {"schemaVersion":1,"finding":{...}} line per finding, in the store folder
// (OSTEL_SECURITY_FINDINGS_ROOT, else <LocalAppData>/OSTEL/SecurityFindings).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/records/security_finding.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::findings {

inline constexpr std::uint32_t kFindingSchemaVersion = 1;

// One line of findings.jsonl.
struct PersistedSecurityFindingRecord {
  std::uint32_t schemaVersion = kFindingSchemaVersion;
  SecurityFinding finding;
};

// The accepted findings in file order, the number of rejected lines
// (saturating) and the rejected lines that hold anything besides white space,
// as they stand in the file (without their line feed).
struct FindingsFileRead {
  std::vector<SecurityFinding> findings;
  std::uint32_t rejected = 0;
  std::vector<std::string> rejected_lines;
};

struct SecurityFindingsLoad {
  std::vector<SecurityFinding> findings;
  std::uint32_t loadedCount = 0;
  std::uint32_t rejectedCount = 0;
  std::string storePath;
};

// The path of findings.jsonl; its folder is created (an error of that
// creation is ignored).
std::filesystem::path security_findings_path();

// The lines of a store file. Bad lines (blank, not UTF-8, not a record,
// another schema version, an invalid finding) are counted; a repeated id is
// skipped silently (the first line wins).
FindingsFileRead parse_findings_text(std::string_view bytes);

// A file that cannot be opened reads as empty. Bad lines (blank, not UTF-8,
// not a record, another schema version, an invalid finding) are counted; a
// repeated id is skipped silently (the first line wins).
velk::Result<FindingsFileRead> read_security_findings_file();

// "SecurityFinding.<field> must be non-empty" or the provenance text.
velk::Status validate_security_finding(const SecurityFinding& f);

velk::Result<SecurityFindingsLoad> load_security_findings();

// Deletes findings.jsonl; a missing file is success.
velk::Status clear_security_findings();

// The file beside findings.jsonl that keeps the lines a rewrite dropped.
std::filesystem::path rejected_findings_path();

// Validates, reads the store and, unless a finding with the same id is
// already stored (success without a write), rewrites the store with the
// finding added. Before the rewrite, the rejected lines are appended to
// findings.jsonl.rejected as they stood. Appends run one at a time across
// processes (findings.jsonl.lock beside the store).
velk::Status append_security_finding(const SecurityFinding& f);

}  // namespace velk::findings

template <>
struct velk::json::RecordShape<velk::findings::PersistedSecurityFindingRecord> {
  using T = velk::findings::PersistedSecurityFindingRecord;
  static constexpr std::string_view name = "PersistedSecurityFindingRecord";
  // Also read as [schemaVersion, finding], both values required.
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schemaVersion), field("finding", &T::finding)};
};

template <>
struct velk::json::RecordShape<velk::findings::SecurityFindingsLoad> {
  using T = velk::findings::SecurityFindingsLoad;
  static constexpr std::string_view name = "SecurityFindingsLoad";
  static constexpr auto fields = std::tuple{field("findings", &T::findings), field("loadedCount", &T::loadedCount),
                                            field("rejectedCount", &T::rejectedCount),
                                            field("storePath", &T::storePath)};
};
