// Whole-file writes, bounded reads and line appends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

#include <velk/platform/file_ops.h>

#include "velk/base/result.h"

namespace velk {

// Writes `bytes` to a temporary sibling ("<name>.tmp"; when that name is
// already taken, a unique "<name>.<random>.tmp"), created exclusively with
// `mode`, fsyncs it and renames it over `target`, then fsyncs the folder. The
// target is always either its old content or the new content, whole. The
// parent folder is created when missing. On failure the temporary is removed.
// Error text: "<path>: <reason>".
Status atomic_write(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644);

// atomic_write with mode 0600; a missing parent folder is created 0700.
Status atomic_write_private(const std::filesystem::path& target, std::string_view bytes);

// The whole file, or an error when it holds more than `max_bytes` bytes
// ("<path>: larger than <max_bytes> bytes") or cannot be read. With
// ReadWait::NoWait a FIFO or device that has nothing to give never blocks
// the read (a FIFO without a writer reads as empty).
Result<std::string> read_file_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                      platform::ReadWait wait = platform::ReadWait::Wait);

// The file's first min(size, max_bytes) bytes, the size being what its
// metadata says (0 for a FIFO or a device); fewer when it ends sooner.
// Opened without waiting (ReadWait::NoWait). An error ("<path>: <reason>")
// when the open, the metadata or a read fails.
Result<std::vector<std::uint8_t>> read_file_start(const std::filesystem::path& path, std::uint64_t max_bytes);

enum class AppendCreate { IfMissing, Never };

// Appends `line` and a "\n" (one is not added when `line` already ends with
// one) with O_APPEND in one write, so that concurrent appenders never
// interleave within a line. A missing file is created 0600 unless `create`
// is Never (then it is an error).
Status append_line(const std::filesystem::path& path, std::string_view line,
                   AppendCreate create = AppendCreate::IfMissing);

// Reads the open file from its first byte to its end (read_at; the file
// position is not used) in pieces of at most buffer.size() bytes and hands
// each to `piece`. Stops at the first failure, of a read or of `piece`.
std::error_code stream_open_file(int fd, std::span<std::uint8_t> buffer,
                                 const std::function<std::error_code(std::span<const std::uint8_t>)>& piece);

// Removes the regular files directly in `folder` whose name `ours` accepts
// and whose content has not changed for `unchanged_for` (a file being
// written by someone else right now stays); a link is never removed. Gives
// the paths removed; a folder that cannot be listed removes nothing.
std::vector<std::filesystem::path> remove_stale_files(const std::filesystem::path& folder,
                                                      const std::function<bool(std::string_view name)>& ours,
                                                      std::chrono::seconds unchanged_for);

}  // namespace velk
