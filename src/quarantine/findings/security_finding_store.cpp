/*
 * Keeps security findings as JSON lines in one file and changes that file only under a lock. An
 * append validates the finding, takes the lock, parses the whole file and writes it back with one
 * more line, so the parser decides what survives a rewrite. Lines it refuses are counted and
 * carried along as raw text, and the append moves them to a side file before it replaces the
 * store. Loading uses the same parser but takes no lock.
 */
#include "quarantine/findings/security_finding_store.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include <velk/platform/folder_walk.h>

#include "support/files.h"
#include "support/lock_file.h"
#include "support/paths.h"
#include "velk/base/text.h"

namespace velk::findings {

namespace fs = std::filesystem;

namespace {

bool blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// Stays at the largest 32-bit value instead of wrapping, so a huge number of bad lines cannot read
// as a small one.
void count_rejected(std::uint32_t& n) {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

// Appends are read-modify-write cycles of the whole file; one at a time.
std::mutex& append_mutex() {
  static std::mutex m;
  return m;
}

constexpr std::string_view kLockName = "findings.jsonl.lock";
constexpr std::string_view kLockBusy = "the security finding store is busy in another process";
// Up to a minute of waiting: a rewrite of a large store by another process
// takes a while, and a writer that gives up loses its finding.
constexpr int kLockTries = 2400;

// The process mutex, then the lock file beside the store: a read-change-write
// of the store runs alone among every process on the machine.
struct StoreLock {
  // Members are destroyed in reverse order, so the lock file object goes before the mutex is
  // released.
  std::unique_lock<std::mutex> in_process;
  LockFile across_processes;
};

// Threads of this process queue on the mutex, so one of them at a time tries for the lock file. If
// that fails, returning releases the mutex. On success the caller must keep the returned StoreLock
// alive until its change is written.
velk::Result<StoreLock> lock_store(const fs::path& store) {
  std::unique_lock<std::mutex> in_process(append_mutex());
  auto held = LockFile::acquire(store.parent_path() / kLockName, kLockBusy, kLockTries);
  if (!held) return velk::err(held.error());
  return StoreLock{std::move(in_process), std::move(*held)};
}

}  // namespace

fs::path rejected_findings_path() {
  fs::path p = security_findings_path();
  p += ".rejected";
  return p;
}

fs::path security_findings_path() {
  const fs::path folder = paths::security_findings_folder();
  (void)platform::create_directories(folder);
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

FindingsFileRead parse_findings_text(std::string_view bytes) {
  FindingsFileRead out;
  std::set<std::string, std::less<>> seen;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // With no line feed left, substr takes the remainder, so an unfinished last line is still
    // parsed. A final line feed adds no line: "a\n" is one line, "a\n\n" is two, the second blank
    // and counted as rejected.
    const std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto reject = [&] {
      count_rejected(out.rejected);
      // The raw line is kept, not the trimmed one, so its spaces and carriage return survive. A
      // blank line is counted but not kept.
      if (!is_valid_utf8(raw) || !trim_unicode_white_space(raw).empty()) out.rejected_lines.emplace_back(raw);
    };
    if (!is_valid_utf8(raw)) {
      reject();
      continue;
    }
    const std::string_view line = trim_unicode_white_space(raw);
    if (line.empty()) {
      reject();
      continue;
    }
    auto record = json::decode_text<PersistedSecurityFindingRecord>(line);
    if (!record || record->schemaVersion != kFindingSchemaVersion || !validate_security_finding(record->finding)) {
      reject();
      continue;
    }
    // Only a valid finding claims its id, so a bad line cannot hide a later good one. The id is
    // copied into the set before the finding is moved from below.
    if (!seen.insert(record->finding.id).second) continue;
    out.findings.push_back(std::move(record->finding));
  }
  return out;
}

velk::Result<FindingsFileRead> read_security_findings_file() {
  const fs::path path = security_findings_path();
  // A folder here is an error; if it merely failed to open, the next test would take it for an
  // empty store.
  if (platform::kind(path, platform::Links::Followed) == platform::EntryKind::Folder) return velk::err(path.string() + ": " + std::generic_category().message(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return FindingsFileRead{};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return velk::err(path.string() + ": " + std::generic_category().message(EIO));

  return parse_findings_text(bytes);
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
  // Validation comes before the lock, so an invalid finding fails without waiting and touches no
  // file.
  if (auto valid = validate_security_finding(f); !valid) return valid;
  const fs::path path = security_findings_path();
  auto lock = lock_store(path);
  if (!lock) return velk::err(lock.error());
  // This read must happen under the lock: the rewrite puts back exactly what was read, so a line
  // added in between would be lost.
  auto read = read_security_findings_file();
  if (!read) return velk::err(read.error());
  for (const SecurityFinding& stored : read->findings) {
    if (stored.id == f.id) return {};
  }
  read->findings.push_back(f);

  if (const std::error_code ec = platform::create_directories(path.parent_path())) {
    return velk::err(path.parent_path().string() + ": " + ec.message());
  }
  // The rewrite keeps accepted findings only: what it drops is kept aside
  // first, and a failure to keep it stops the rewrite.
  if (!read->rejected_lines.empty()) {
    // If the final write fails after these lines are kept, the store may still hold them, and a
    // later append then adds them to the side file again.
    std::string kept;
    for (const std::string& line : read->rejected_lines) {
      kept += line;
      kept += '\n';
    }
    if (auto st = append_line(rejected_findings_path(), kept); !st) return st;
  }
  std::string bytes;
  for (const SecurityFinding& each : read->findings) {
    bytes += json::encode(PersistedSecurityFindingRecord{kFindingSchemaVersion, each});
    bytes += '\n';
  }
  return atomic_write_private(path, bytes);
}

velk::Status clear_security_findings() {
  const fs::path path = security_findings_path();
  // Without the lock, a clear could fall between the read and the write of an append, which would
  // bring the deleted findings back.
  auto lock = lock_store(path);
  if (!lock) return velk::err(lock.error());
  if (const std::error_code ec = platform::remove_entry(path)) return velk::err(path.string() + ": " + ec.message());
  return {};
}

}  // namespace velk::findings
