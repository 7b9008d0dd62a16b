// Looking inside zip, tar and gzip archives during the extensive scan: each
// member unpacked within bounds into a private temporary file and scanned in
// chunks like a file of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velk/platform/file_ops.h>

#include "scanning/scan_modes/chunk_scan.h"

namespace velk::scan_modes {

enum class ArchiveKind { None, TarGz, Tar, Gzip, Zip };

ArchiveKind archive_kind_of(std::string_view name);

struct ArchiveLimits {
  std::uint64_t expansionRatio = 100;
  std::uint32_t maxDepth = 3;
};

struct ArchiveOutcome {
  std::uint64_t refusals = 0;
  bool unpackFailed = false;
  std::vector<std::string> failedMembers;
  void add(const ArchiveOutcome& nested);
};

// What archive inspection needs of the run that called it.
struct ArchiveRunContext {
  std::string displayPath;  // the walk file's displayed path; members are displayPath + "!" + name
  ChunkSettings chunks;
  ChunkScan scanChunk;
};

// `path` is the file to read; `name` decides the kind; the walk file is depth 1.
ArchiveOutcome inspect_archive(const std::filesystem::path& path, std::string_view name, std::uint32_t depth,
                               const ArchiveLimits& limits, const ArchiveRunContext& run);

bool is_unsafe_member_name(std::string_view name);

// The tar file at `path`, each regular member unpacked and scanned.
ArchiveOutcome walk_tar(const std::filesystem::path& path, std::uint32_t depth, const ArchiveLimits& limits,
                        const ArchiveRunContext& run);

// The zip file open on `fd`, of `size` bytes, read through its central directory.
ArchiveOutcome walk_zip(int fd, std::uint64_t size, std::uint32_t depth, const ArchiveLimits& limits,
                        const ArchiveRunContext& run);

// Scans an unpacked member's temporary file in chunks under
// run.displayPath + "!" + memberName; a member not scanned completely is
// added to `outcome.failedMembers`.
void scan_archive_member(const ArchiveRunContext& run, std::string_view memberName,
                         const std::filesystem::path& tempPath, ArchiveOutcome& outcome);

// A member temporary file, created exclusively and owner-only in this
// process's private folder inside the system's temporary folder, named
// "velk-archive-member-" + process id + "-" + a process-wide counter.
struct MemberTempFile {
  platform::UniqueFd fd;  // open for writing
  std::filesystem::path path;
};
std::optional<MemberTempFile> new_member_temp_file();

}  // namespace velk::scan_modes
