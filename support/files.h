// Whole-file writes, bounded reads and line appends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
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
// `beside`, when given (another flush, say), runs on a second thread while
// the temporary is flushed, so that the two waits overlap. The target is
// replaced only when both succeeded: what `beside` makes durable is durable
// before the new content is in place. Its failure leaves the target as it
// was ("<folder of target>: <reason>").
Status atomic_write_private(const std::filesystem::path& target, std::string_view bytes,
                            const std::function<std::error_code()>& beside = {});

// atomic_write_private for a file that must be new: it is put in place only
// when nothing is at `target`; anything there is left untouched and the write
// fails with "<path>: " + the system's text for an existing file.
Status atomic_write_new_private(const std::filesystem::path& target, std::string_view bytes);

// The whole file, or an error when it holds more than `max_bytes` bytes
// ("<path>: larger than <max_bytes> bytes") or cannot be read. With
// ReadWait::NoWait a FIFO or device that has nothing to give never blocks
// the read (a FIFO without a writer reads as empty).
Result<std::string> read_file_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                      platform::ReadWait wait = platform::ReadWait::Wait);

inline constexpr std::string_view kNotARegularFile = "not a regular file";

// The whole of a file that other processes can put in place (the resident's
// runtime files and their like): as read_file_bounded, but a link at `path`
// itself is never followed (unless `link` says so), the file is opened only
// when it is a regular file (platform::open_regular_for_read, which never
// waits), and anything else (a link, a FIFO, a socket, a device, a folder)
// is refused with "<path>: not a regular file".
Result<std::string> read_regular_file_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                              platform::LinkAtPath link = platform::LinkAtPath::Refuse);

// Moves a file that cannot be used (unreadable, damaged, not a regular file)
// aside in its folder under the first free name "<name>.corrupt-<unix
// seconds>" (then "-1", "-2" ...), never replacing anything, so that what it
// held is kept for a person to look at. Error text: "<path>: <reason>".
Status set_aside_unusable(const std::filesystem::path& file);

// The file's first min(size, max_bytes) bytes, the size being what its
// metadata says (0 for a FIFO or a device); fewer when it ends sooner.
// Opened without waiting (ReadWait::NoWait). An error ("<path>: <reason>")
// when the open, the metadata or a read fails.
Result<std::vector<std::uint8_t>> read_file_start(const std::filesystem::path& path, std::uint64_t max_bytes);

// The first bytes of a regular file that a person names (a viewer's or an
// excerpt's file): links followed, opened without waiting, and never more
// than `max_bytes` read whatever its metadata says (a file that grows, or
// a device that reports size 0 and never ends). A folder gives
// std::errc::is_a_directory and anything else that is not a regular file
// (a FIFO, a socket, a device) std::errc::invalid_argument, both unread;
// otherwise the system's error of the open or a read.
Result<std::string, std::error_code> read_regular_file_start(const std::filesystem::path& path,
                                                             std::uint64_t max_bytes);

// Reads the bytes of the open file `fd` at `offset` into `out`, over as many
// reads as it takes, until `out` is full or the file ends. The count read
// (fewer than out.size() only at the end of the file), or -1 with `error`
// set when a read fails.
std::ptrdiff_t read_full_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset, std::error_code& error);

enum class AppendCreate { IfMissing, Never };

// Appends `line` and a "\n" (one is not added when `line` already ends with
// one) with O_APPEND in one write, so that concurrent appenders never
// interleave within a line. A missing file is created 0600 unless `create`
// is Never (then it is an error).
Status append_line(const std::filesystem::path& path, std::string_view line,
                   AppendCreate create = AppendCreate::IfMissing);

// A new file written under a temporary name and then put in place whole.
// The temporary is removed when the object ends unless it was placed.
//   auto staged = StagedFile::create(temp, 0600);
//   staged->write(bytes); staged->finish(); staged->place_new(target);
class StagedFile {
 public:
  // Creates `temp` exclusively with `mode` (anything already there is
  // std::errc::file_exists).
  static Result<StagedFile, std::error_code> create(const std::filesystem::path& temp, unsigned mode);
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::filesystem::path& temp_path() const { return temp_; }
  std::error_code write(std::span<const std::uint8_t> bytes);
  std::error_code write(std::string_view bytes);
  // Flushes the content to the disk and closes the file.
  std::error_code finish();
  // Renames the finished file over `target` (whatever is there is replaced)
  // and flushes the folder. A failure after the rename (the flush of the
  // folder) still leaves the file placed().
  std::error_code replace(const std::filesystem::path& target);
  // Puts the finished file at `target` only when nothing is there
  // (place_without_replacing).
  std::error_code place_new(const std::filesystem::path& target);
  // Whether the file has reached its target.
  bool placed() const { return placed_; }
  // Removes the temporary now (unless it was placed).
  void discard();

 private:
  StagedFile(std::filesystem::path temp, platform::UniqueFd fd) : temp_(std::move(temp)), fd_(std::move(fd)) {}
  std::filesystem::path temp_;
  platform::UniqueFd fd_;
  bool owned_ = true;  // the temporary is still ours to remove
  bool placed_ = false;
};

// Moves `from` to `to` only when nothing is at `to` (std::errc::file_exists
// otherwise): the rename that never replaces; on a file system that has no
// such rename, a file is linked at `to` and its old name removed. Then the
// folder of `to` is flushed.
std::error_code place_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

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

// Whether an entry directly in `folder` is one `matches` accepts; also true
// when the folder, or any entry of it, cannot be listed.
bool folder_may_hold(const std::filesystem::path& folder,
                     const std::function<bool(const std::filesystem::path& entry)>& matches);

}  // namespace velk
