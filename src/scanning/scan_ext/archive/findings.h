// What the scan extensions report and where they unpack: their own
// ThreatHit records ("scan-ext-" + a process-wide number), the hit for a
// file whose contents could not be checked, the scratch folders every
// unpacking writes into, and the bounded copy into a scratch file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "formats/byte_source.h"
#include "scanning/rules/rules.h"
#include "velk/base/result.h"

namespace velk::scan_ext {

inline constexpr std::string_view kScanExtEngine = "scan-ext";

// A path as hits show it (lossy UTF-8).
std::string display_text(const std::filesystem::path& path);

// id "scan-ext-" + the next value of the process-wide hit counter (from 1),
// engine "scan-ext", no author, download fields or note.
ThreatHit make_scan_ext_hit(std::string path, std::string rule, std::string family, std::string severity,
                            std::string detail);

// rule "Content_Unchecked", severity "medium", family "Couldn't check file
// contents", detail that family + ": " + the reason.
ThreatHit content_unchecked_hit(const std::filesystem::path& file, std::string_view reason);

// The archive-bomb hit: rule "Suspicious_Archive_Bomb", family and detail
// "Archive could not be safely unpacked", severity "high".
ThreatHit archive_bomb_hit(std::string path);

// A scratch folder: the system's temporary folder joined with
// "velk-archive-" + process id + "-" + the next value of the process-wide
// scratch counter (from 1), created owner-only in one step; a folder of that
// name already there, or a missing parent, is a failure.
Result<std::filesystem::path> make_scan_temp_dir();
// The same in two steps, for a scan that makes its folder only once it
// needs one: the next name (the counter taken), and the folder made.
std::filesystem::path next_scan_temp_dir();
Status create_scan_temp_dir(const std::filesystem::path& folder);

// Removes a scratch folder and everything in it; a failure is ignored.
void remove_work_folder(const std::filesystem::path& folder);

// Removes the folder when the holder ends, on every way out of a scope.
class WorkFolder {
 public:
  explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~WorkFolder() { remove_work_folder(path_); }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A new file in a scratch folder, created exclusively and owner-only: a name
// already taken is a failure, never an overwrite.
class OpenScratchFile {
 public:
  static Result<OpenScratchFile> create(const std::filesystem::path& folder, std::string_view name);
  OpenScratchFile(OpenScratchFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  OpenScratchFile& operator=(OpenScratchFile&&) = delete;
  OpenScratchFile(const OpenScratchFile&) = delete;
  OpenScratchFile& operator=(const OpenScratchFile&) = delete;
  ~OpenScratchFile();
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes the file; the close error (a delayed write error) is a failure.
  Status close();
  Status write(std::span<const std::uint8_t> bytes);

 private:
  OpenScratchFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

enum class CopyOutcome { Completed, Bomb, Failed };
// How many leading bytes of a member tell its kind.
inline constexpr std::size_t kCopyHeadBytes = 512;
struct CopyResult {
  CopyOutcome outcome = CopyOutcome::Completed;
  std::string error;  // when Failed
};

// Copies `source` into `out` in chunks of at most 65,536 bytes. Each chunk is
// added to `total` (saturating); a sum beyond `limit` is a bomb before the
// chunk is written. A read or write failure (a checksum mismatch the reader
// reports included) is Failed with its text.
CopyResult copy_bounded(formats::ByteSource& source, OpenScratchFile& out, std::uint64_t& total, std::uint64_t limit);

// 100 times `size`, saturating, and at least 1.
std::uint64_t expansion_limit(std::uint64_t size);

namespace testing {
// The next numbers the two counters would hand out.
std::uint64_t next_hit_number_peek();
std::uint64_t next_scratch_number_peek();
}  // namespace testing

}  // namespace velk::scan_ext
