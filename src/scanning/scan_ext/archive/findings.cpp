/*
 * Gives the scan extensions their common plumbing: building hits, naming and removing scratch
 * folders, and copying bounded data into exclusively created files. Two process-wide atomic
 * counters, one for hit ids and one for folder names, are the only state shared between calls. A
 * typical unpacking makes a folder, creates a file in it, fills that file through copy_bounded,
 * closes it so that it can be scanned, and removes the folder last.
 */
#include "scanning/scan_ext/archive/findings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>

#include <velk/platform/file_ops.h>
#include <velk/platform/folders.h>
#include <velk/platform/process_identity.h>

#include "velk/base/bytes.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk::scan_ext {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 65536;

// The function-local static is set up on first use, even when threads race for it. It starts at 1,
// so the first id is "scan-ext-1".
std::atomic<std::uint64_t>& hit_counter() {
  static std::atomic<std::uint64_t> n{1};
  return n;
}

std::atomic<std::uint64_t>& scratch_counter() {
  static std::atomic<std::uint64_t> n{1};
  return n;
}

}  // namespace

std::string display_text(const fs::path& path) { return utf8_lossy(path.string()); }

ThreatHit make_scan_ext_hit(std::string path, std::string rule, std::string family, std::string severity,
                            std::string detail) {
  ThreatHit h;
  h.id = "scan-ext-" + std::to_string(hit_counter().fetch_add(1));
  h.path = std::move(path);
  h.family = std::move(family);
  h.severity = std::move(severity);
  h.engine = std::string(kScanExtEngine);
  h.rule = std::move(rule);
  h.detail = std::move(detail);
  return h;
}

ThreatHit content_unchecked_hit(const fs::path& file, std::string_view reason) {
  return make_scan_ext_hit(display_text(file), "Content_Unchecked", "Couldn't check file contents", "medium",
                           "Couldn't check file contents: " + std::string(reason));
}

ThreatHit archive_bomb_hit(std::string path) {
  return make_scan_ext_hit(std::move(path), "Suspicious_Archive_Bomb", "Archive could not be safely unpacked", "high",
                           "Archive could not be safely unpacked");
}

// The process id keeps concurrent processes apart and the counter keeps calls within one process
// apart. The number is spent even if the folder is never created.
fs::path next_scan_temp_dir() {
  const fs::path parent = platform::folders().get(platform::KnownFolder::Temp);
  return parent / utf8_path("velk-archive-" + std::to_string(platform::process_identity().pid()) + "-" +
                            std::to_string(scratch_counter().fetch_add(1)));
}

Status create_scan_temp_dir(const fs::path& folder) {
  if (std::error_code ec = platform::create_private_dir_exclusive(folder)) return err(folder.string() + ": " + ec.message());
  return {};
}

Result<fs::path> make_scan_temp_dir() {
  fs::path folder = next_scan_temp_dir();
  if (auto made = create_scan_temp_dir(folder); !made.ok()) return err(made.error());
  return folder;
}

void remove_work_folder(const fs::path& folder) {
  // An empty path means that there is no folder to remove.
  if (folder.empty()) return;
  // Mostly its files are gone already and the folder goes in one step.
  bool gone = false;
  if (!platform::remove_entry(folder, &gone) && gone) return;
  (void)platform::remove_all(folder);
}

Result<OpenScratchFile> OpenScratchFile::create(const fs::path& folder, std::string_view name) {
  fs::path path = folder / utf8_path(name);
  platform::OpenedFile opened = platform::create_exclusive(path, 0600);
  if (!opened.ok()) return err(path.string() + ": " + opened.error.message());
  // release() hands the descriptor over, so from here on only the returned object closes it.
  return OpenScratchFile(opened.fd.release(), std::move(path));
}

// Drops any close error, so a caller that has to know whether the data arrived calls close()
// first. A moved-from or closed object holds -1 and is skipped.
OpenScratchFile::~OpenScratchFile() {
  if (fd_ >= 0) platform::UniqueFd closing(fd_);
}

Status OpenScratchFile::close() {
  platform::UniqueFd closing(fd_);
  // Cleared before the result is looked at, so the destructor cannot close the same number again
  // after a failed close.
  fd_ = -1;
  if (std::error_code ec = closing.close()) return err(path_.string() + ": " + ec.message());
  return {};
}

Status OpenScratchFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return err(path_.string() + ": file is closed");
  if (std::error_code ec = platform::write_all(fd_, bytes)) return err(path_.string() + ": " + ec.message());
  return {};
}

CopyResult copy_bounded(formats::ByteSource& source, OpenScratchFile& out, std::uint64_t& total, std::uint64_t limit) {
  std::array<std::uint8_t, kCopyChunk> chunk;
  while (true) {
    auto got = source.read(chunk);
    if (!got.ok()) return {CopyOutcome::Failed, got.error()};
    if (*got == 0) return {};
    // Saturating, because a wrapped sum could fall back below the limit. With total 900, limit
    // 1,000 and a chunk of 200 the sum is 1,100: the result is Bomb, nothing of that chunk is
    // written and total stays 900.
    const std::uint64_t sum = bin::sat_add(total, *got);
    if (sum > limit) return {CopyOutcome::Bomb, {}};
    if (auto s = out.write(std::span<const std::uint8_t>(chunk.data(), *got)); !s.ok())
      return {CopyOutcome::Failed, s.error()};
    total = sum;
  }
}

// A size of 10 allows 1,000 bytes; a size of 0 still allows 1.
std::uint64_t expansion_limit(std::uint64_t size) { return std::max<std::uint64_t>(bin::sat_mul(size, 100), 1); }

namespace testing {
std::uint64_t next_hit_number_peek() { return hit_counter().load(); }
std::uint64_t next_scratch_number_peek() { return scratch_counter().load(); }
}  // namespace testing

}  // namespace velk::scan_ext
