/*
 * Reads files under size limits and writes them so that the target changes in one step. The
 * atomic_write functions prepare the parent folder and share write_via_temporary(), which takes a
 * StagedFile through create, write, finish and then replace or place_new. Until it is placed, a
 * StagedFile owns its temporary and tries to delete it on destruction, so an early error return
 * leaves the target as it was. Moves that must not overwrite go through place_without_replacing(),
 * which set_aside_unusable() uses as well.
 */
#include "support/files.h"

#include <fmt/format.h>

#include <atomic>
#include <system_error>

#include <velk/platform/file_ops.h>
#include "velk/platform/folder_walk.h"
#include <velk/platform/process_identity.h>
#include <velk/platform/random.h>

#include "support/clock.h"
#include "support/side_by_side.h"
#include "velk/base/hex.h"
#include "velk/base/paths.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

Err<std::string> path_error(const fs::path& p, const std::error_code& ec) { return err(p.string() + ": " + ec.message()); }

// A name for a second temporary when "<name>.tmp" is taken.
std::string unique_suffix() {
  // If the random source fails, the process id keeps names apart between running processes and the
  // counter keeps them apart within this one.
  std::uint8_t bytes[8];
  if (platform::random().fill(bytes)) return to_hex(bytes);
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}-{}", static_cast<long>(platform::process_identity().pid()), counter.fetch_add(1));
}

fs::path parent_of(const fs::path& target) {
  // A bare name such as "a.json" has an empty parent path, which stands for the current folder.
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

enum class Placing { Replace, OnlyNew };

Status write_via_temporary(const fs::path& target, std::string_view bytes, unsigned mode,
                           Placing placing = Placing::Replace, const std::function<std::error_code()>& beside = {}) {
  // Without this check a target such as "dir/" would put its temporary inside the folder, as
  // "dir/.tmp".
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return err(target.string() + ": not a file name");
  // The temporary sits beside the target, "a.json.tmp" for "a.json", so that the final rename
  // stays within one folder.
  fs::path tmp = target;
  tmp += ".tmp";
  auto staged = StagedFile::create(tmp, mode);
  // Only a taken name is retried, up to 16 times with a fresh suffix; any other error ends the
  // loop at once.
  for (int attempt = 0; !staged && staged.error() == std::errc::file_exists && attempt < 16; ++attempt) {
    tmp = target;
    tmp += utf8_path("." + unique_suffix() + ".tmp");
    staged = StagedFile::create(tmp, mode);
  }
  if (!staged) return path_error(tmp, staged.error());
  std::error_code ec = staged->write(bytes);
  if (ec) return path_error(tmp, ec);
  if (beside) {
    // The two flushes wait on the disk together; the target changes only
    // once both have ended well.
    std::error_code other;
    // Each task writes its own error variable, so the two need no lock between them.
    run_side_by_side(2, 2, [&](std::size_t i) {
      if (i == 0) {
        ec = staged->finish();
      } else {
        other = beside();
      }
    });
    // When both tasks fail, the error from beside() is the one reported, under the parent folder's
    // path.
    if (other) return path_error(parent_of(target), other);
  } else {
    ec = staged->finish();
  }
  if (ec) return path_error(tmp, ec);
  const std::error_code rc = placing == Placing::Replace ? staged->replace(target) : staged->place_new(target);
  // replace() can return an error although the temporary has already left its name. placed() is
  // then true and the write counts as done.
  if (rc && !staged->placed()) return path_error(target, rc);
  return {};
}

}  // namespace

Status atomic_write(const fs::path& target, std::string_view bytes, unsigned mode) {
  const fs::path parent = parent_of(target);
  if (const std::error_code ec = platform::create_directories(parent)) return path_error(parent, ec);
  return write_via_temporary(target, bytes, mode);
}

Status atomic_write_private(const fs::path& target, std::string_view bytes,
                            const std::function<std::error_code()>& beside) {
  const fs::path parent = parent_of(target);
  if (auto ec = platform::make_private_dir(parent)) return path_error(parent, ec);
  return write_via_temporary(target, bytes, 0600, Placing::Replace, beside);
}

Status atomic_write_new_private(const fs::path& target, std::string_view bytes) {
  const fs::path parent = parent_of(target);
  if (auto ec = platform::make_private_dir(parent)) return path_error(parent, ec);
  return write_via_temporary(target, bytes, 0600, Placing::OnlyNew);
}

namespace {

// Reads the open file into `out` in pieces of 64 KiB until it ends or `out`
// holds `cap` bytes; room is reserved for the `expected` bytes (its
// metadata's size) up to `cap`.
std::error_code read_up_to(int fd, std::uint64_t cap, std::uint64_t expected, std::string& out) {
  // The expected size only saves reallocations; the loop below decides how much is read.
  out.reserve(static_cast<std::size_t>(std::min(expected, cap)));
  constexpr std::size_t kChunk = 1u << 16;
  while (out.size() < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, cap - out.size()));
    const std::size_t old = out.size();
    // The string grows before the read and is cut back to what arrived, so its size always equals
    // the bytes read. With a cap of 100000 the first request is for 65536 bytes and, if that is
    // filled, the next for 34464.
    out.resize(old + want);
    std::error_code ec;
    const auto n =
        platform::read_some(fd, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data() + old), want), ec);
    if (n < 0) {
      out.resize(old);
      return ec;
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return {};
}

// The whole of the open file `f`, as read_file_bounded; with `regular_only`
// anything but a regular file is refused.
Result<std::string> read_opened_bounded(const fs::path& path, platform::OpenedFile f, std::uint64_t max_bytes,
                                        bool regular_only) {
  if (!f.ok()) return path_error(path, f.error);
  platform::FileInfo info;
  if (auto ec = platform::stat_fd(f.fd.get(), info)) return path_error(path, ec);
  if (regular_only && !info.regular) return err(path.string() + ": " + std::string(kNotARegularFile));
  auto too_large = [&] { return err(fmt::format("{}: larger than {} bytes", path.string(), max_bytes)); };
  // Refuses an oversized regular file before reading it. The size can still change afterwards,
  // hence the second check on the bytes read.
  if (info.regular && info.size > max_bytes) return too_large();

  std::string out;
  // Read until end of file, never holding more than one byte past the limit
  // (the file may grow, or not be a regular file at all).
  const std::uint64_t cap = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  if (auto ec = read_up_to(f.fd.get(), cap, info.regular ? info.size : 0, out)) return path_error(path, ec);
  // With a limit of 10 the cap is 11: 10 bytes pass, while an 11th shows that the file is longer.
  // A limit of UINT64_MAX is not raised, since adding 1 would wrap to a cap of 0.
  if (out.size() > max_bytes) return too_large();
  return out;
}

}  // namespace

Result<std::string> read_file_bounded(const fs::path& path, std::uint64_t max_bytes, platform::ReadWait wait) {
  return read_opened_bounded(path, platform::open_for_read(path, wait), max_bytes, false);
}

Result<std::string> read_regular_file_bounded(const fs::path& path, std::uint64_t max_bytes, platform::LinkAtPath link) {
  platform::OpenedFile f = platform::open_regular_for_read(path, link);
  // These open errors get the same text as the check in read_opened_bounded(), so callers see one
  // message for both. Other errors stay in `f` and are reported there.
  if (f.error == std::errc::too_many_symbolic_link_levels || f.error == std::errc::is_a_directory ||
      f.error == std::errc::invalid_argument) {
    return err(path.string() + ": " + std::string(kNotARegularFile));
  }
  return read_opened_bounded(path, std::move(f), max_bytes, true);
}

// Renames the file to "<name>.corrupt-<seconds>", then tries the endings "-1" to "-9999" while
// names are taken, so files set aside earlier are kept.
Status set_aside_unusable(const fs::path& file) {
  const std::string base = fmt::format("{}.corrupt-{}", file.filename().string(), unix_now_secs());
  for (unsigned n = 0; n < 10000; ++n) {
    const fs::path to = file.parent_path() / utf8_path(n == 0 ? base : fmt::format("{}-{}", base, n));
    const std::error_code ec = place_without_replacing(file, to);
    if (!ec) return {};
    if (ec != std::errc::file_exists) return path_error(file, ec);
  }
  return err(file.string() + ": no free name to keep the unusable file");
}

Result<std::vector<std::uint8_t>> read_file_start(const fs::path& path, std::uint64_t max_bytes) {
  platform::OpenedFile f = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (!f.ok()) return path_error(path, f.error);
  platform::FileInfo info;
  if (auto ec = platform::stat_fd(f.fd.get(), info)) return path_error(path, ec);
  // The reported size fixes how much is read, so a file that reports 0 bytes gives an empty
  // result. read_regular_file_start() differs: there the size is only a reservation.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min<std::uint64_t>(info.size, max_bytes)));
  std::size_t got = 0;
  while (got < out.size()) {
    std::error_code ec;
    const auto n = platform::read_some(f.fd.get(), std::span<std::uint8_t>(out.data() + got, out.size() - got), ec);
    if (n < 0) return path_error(path, ec);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the unfilled tail when the file ended before its reported size.
  out.resize(got);
  return out;
}

Result<std::string, std::error_code> read_regular_file_start(const fs::path& path, std::uint64_t max_bytes) {
  platform::OpenedFile f = platform::open_regular_for_read(path);
  if (!f.ok()) return Err{f.error};
  platform::FileInfo info;
  if (auto e = platform::stat_fd(f.fd.get(), info)) return Err{e};
  std::string out;
  if (auto read_error = read_up_to(f.fd.get(), max_bytes, info.size, out)) return Err{read_error};
  return out;
}

// Repeats short reads until `out` is full or the file ends, so a count below out.size() means end
// of file. An error gives -1, even when earlier rounds had read something.
std::ptrdiff_t read_full_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset, std::error_code& error) {
  std::size_t got = 0;
  while (got < out.size()) {
    // If 1000 of 4096 bytes wanted at offset 100 have arrived, the next read asks for 3096 bytes
    // at offset 1100.
    const auto n = platform::read_at(fd, out.subspan(got), offset + got, error);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::ptrdiff_t>(got);
}

Status append_line(const fs::path& path, std::string_view line, AppendCreate create) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  // An empty line still becomes one newline, and a line that already ends in one gets no second.
  // Text and newline then go out in a single write_all() call.
  if (buf.empty() || buf.back() != '\n') buf.push_back('\n');
  platform::OpenedFile f = platform::open_for_append(path, create == AppendCreate::IfMissing ? 0600 : 0);
  if (!f.ok()) return path_error(path, f.error);
  if (auto ec = platform::write_all(f.fd.get(), buf)) return path_error(path, ec);
  // Closing explicitly lets an error that shows up only at close reach the caller.
  if (auto ec = f.fd.close()) return path_error(path, ec);
  return {};
}

Result<StagedFile, std::error_code> StagedFile::create(const fs::path& temp, unsigned mode) {
  platform::OpenedFile f = platform::create_exclusive(temp, mode);
  if (!f.ok()) return Err<std::error_code>{f.error};
  return StagedFile(temp, std::move(f.fd));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temp_(std::move(other.temp_)), fd_(std::move(other.fd_)), owned_(other.owned_), placed_(other.placed_) {
  // Ownership passes on with the move; otherwise the source's destructor would delete the
  // temporary that the new object still needs.
  other.owned_ = false;
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // The temporary held so far is closed and deleted first, because its path is about to be
    // overwritten.
    discard();
    temp_ = std::move(other.temp_);
    fd_ = std::move(other.fd_);
    owned_ = other.owned_;
    placed_ = other.placed_;
    other.owned_ = false;
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  // The descriptor is closed before the removal, because some systems refuse to delete an open
  // file.
  fd_.reset();
  if (owned_) (void)platform::remove_file(temp_);
  owned_ = false;
}

std::error_code StagedFile::write(std::span<const std::uint8_t> bytes) {
  if (!fd_) return std::make_error_code(std::errc::bad_file_descriptor);
  return platform::write_all(fd_.get(), bytes);
}

std::error_code StagedFile::write(std::string_view bytes) {
  return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Must succeed before replace() or place_new(), which refuse while the descriptor is open. A
// failed flush leaves it open, so unflushed bytes are not placed.
std::error_code StagedFile::finish() {
  if (!fd_) return std::make_error_code(std::errc::bad_file_descriptor);
  if (auto ec = platform::sync_file(fd_.get())) return ec;
  return fd_.close();
}

std::error_code StagedFile::replace(const fs::path& target) {
  if (fd_ || !owned_) return std::make_error_code(std::errc::bad_file_descriptor);
  // finish() flushed the bytes through the open descriptor.
  const std::error_code ec = platform::replace_file(temp_, target, platform::SourceFlush::AlreadyDone);
  platform::EntryKind left = platform::EntryKind::Regular;
  // After an error the temporary's own name decides: if it is gone, the rename took place and the
  // file counts as placed. If it is still there, or the lookup fails, this object keeps ownership
  // and discard() will try to remove it.
  if (!ec || (!platform::entry_kind(temp_, left) && left == platform::EntryKind::Missing)) {
    owned_ = false;
    placed_ = true;
  }
  return ec;
}

std::error_code StagedFile::place_new(const fs::path& target) {
  if (fd_ || !owned_) return std::make_error_code(std::errc::bad_file_descriptor);
  if (auto ec = place_without_replacing(temp_, target)) return ec;
  owned_ = false;
  placed_ = true;
  return {};
}

// Returns file_exists when `to` is taken, which set_aside_unusable() relies on to try its next
// name. The folder flush at the end is best effort: its error is dropped, because the move has
// already happened.
std::error_code place_without_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec = platform::rename_no_replace(from, to);
  if (ec == std::errc::invalid_argument || ec == std::errc::function_not_supported ||
      ec == std::errc::operation_not_supported) {
    // No such rename here: a second name for a file, then the first one goes.
    if (auto lec = platform::link_file(from, to)) return lec == std::errc::file_exists ? lec : ec;
    // If the first name cannot be removed, the second is taken back so that the file does not stay
    // under both.
    if (auto rec = platform::remove_file(from)) {
      (void)platform::remove_file(to);
      return rec;
    }
    ec.clear();
  }
  if (ec) return ec;
  (void)platform::sync_dir(parent_of(to));
  return {};
}

// Passes the file from offset 0 to its end to `piece`, whose first error stops the loop and is
// returned. Each span points into `buffer` and is overwritten by the next read, so `piece` must
// copy what it wants to keep. The buffer needs room for at least one byte, since a read of 0 bytes
// is taken as the end.
std::error_code stream_open_file(int fd, std::span<std::uint8_t> buffer,
                                 const std::function<std::error_code(std::span<const std::uint8_t>)>& piece) {
  std::uint64_t offset = 0;
  while (true) {
    std::error_code ec;
    const auto n = platform::read_at(fd, buffer, offset, ec);
    if (n < 0) return ec;
    if (n == 0) return {};
    if (auto pec = piece(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) return pec;
    offset += static_cast<std::uint64_t>(n);
  }
}

bool folder_may_hold(const fs::path& folder, const std::function<bool(const fs::path&)>& matches) {
  // A folder that cannot be listed may hold anything.
  bool may = false;
  const std::error_code ec =
      platform::list_folder(folder, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
        // A match returns false to end the listing; going on would let a later entry overwrite
        // `may`.
        may = matches(folder / e.name);
        return !may;
      });
  return may || ec;
}

std::vector<fs::path> remove_stale_files(const fs::path& folder, const std::function<bool(std::string_view)>& ours,
                                         std::chrono::seconds unchanged_for) {
  std::vector<fs::path> removed;
  // Signed, so that a modification time in the future gives a negative age below rather than a
  // huge one.
  const auto now = static_cast<std::int64_t>(unix_now_secs());
  std::vector<fs::path> stale;
  (void)platform::list_folder(folder, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
    // Matches are only collected here and deleted after the listing, so the folder is not changed
    // while it is being walked.
    if (e.kind == platform::EntryKind::Regular && ours(e.name.string())) stale.push_back(folder / e.name);
    return true;
  });
  for (const fs::path& p : stale) {
    platform::FileInfo info;
    // With a limit of 3600 seconds, a file changed 3000 seconds ago stays and one changed exactly
    // 3600 seconds ago goes. A file whose metadata cannot be read is left alone.
    if (platform::stat_path(p, info) || now - info.mtime < unchanged_for.count()) continue;
    if (!platform::remove_file(p)) removed.push_back(p);
  }
  return removed;
}

}  // namespace velk
