#include "quarantine/findings/security_finding_store.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "support/files.h"
#include "support/paths.h"
#include "velk/base/text.h"

namespace velk::findings {

namespace fs = std::filesystem;

namespace {

bool blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

void count_rejected(std::uint32_t& n) {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

// Appends are read-modify-write cycles of the whole file; one at a time.
std::mutex& append_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

fs::path security_findings_path() {
  const fs::path folder = paths::security_findings_folder();
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return folder / "findings.jsonl";
}

velk::Status validate_security_finding(const SecurityFinding& f) {
  if (blank(f.id)) return velk::err("SecurityFinding.id must be non-empty");
  if (blank(f.title)) return velk::err("SecurityFinding.title must be non-empty");
  if (blank(f.objectKey)) return velk::err("SecurityFinding.objectKey must be non-empty");
  if (blank(f.createdAt)) return velk::err("SecurityFinding.createdAt must be non-empty");
  if (blank(f.provenance.sourceKind) || blank(f.provenance.collectorId)) {
    return velk::err("SecurityFinding.provenance sourceKind/collectorId required");
  }
  return {};
}

velk::Result<FindingsFileRead> read_security_findings_file() {
  const fs::path path = security_findings_path();
  FindingsFileRead out;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return velk::err(path.string() + ": " + std::generic_category().message(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return out;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return velk::err(path.string() + ": " + std::generic_category().message(EIO));

  std::set<std::string, std::less<>> seen;
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!is_valid_utf8(line)) return velk::err("stream did not contain valid UTF-8");
    line = trim_unicode_white_space(line);
    if (line.empty()) {
      count_rejected(out.rejected);
      continue;
    }
    auto record = json::decode_text<PersistedSecurityFindingRecord>(line);
    if (!record || record->schemaVersion != kFindingSchemaVersion || !validate_security_finding(record->finding)) {
      count_rejected(out.rejected);
      continue;
    }
    if (!seen.insert(record->finding.id).second) continue;
    out.findings.push_back(std::move(record->finding));
  }
  return out;
}

velk::Result<SecurityFindingsLoad> load_security_findings() {
  const fs::path path = security_findings_path();
  auto read = read_security_findings_file();
  if (!read) return velk::err(read.error());
  SecurityFindingsLoad out;
  out.findings = std::move(read->findings);
  out.loadedCount = out.findings.size() > std::numeric_limits<std::uint32_t>::max()
                        ? std::numeric_limits<std::uint32_t>::max()
                        : static_cast<std::uint32_t>(out.findings.size());
  out.rejectedCount = read->rejected;
  out.storePath = path.string();
  return out;
}

velk::Status append_security_finding(const SecurityFinding& f) {
  if (auto valid = validate_security_finding(f); !valid) return valid;
  std::lock_guard<std::mutex> lock(append_mutex());
  auto read = read_security_findings_file();
  if (!read) return velk::err(read.error());
  for (const SecurityFinding& stored : read->findings) {
    if (stored.id == f.id) return {};
  }
  read->findings.push_back(f);

  const fs::path path = security_findings_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return velk::err(path.parent_path().string() + ": " + ec.message());
  std::string bytes;
  for (const SecurityFinding& each : read->findings) {
    bytes += json::encode(PersistedSecurityFindingRecord{kFindingSchemaVersion, each});
    bytes += '\n';
  }
  return atomic_write_private(path, bytes);
}

}  // namespace velk::findings
