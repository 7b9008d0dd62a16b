/*
 * Takes a batch of single files into the quarantine folder, sealing each while it is read. Files
 * are registered with add, each slot is then sealed by stage into a temporary with its sidecar,
 * and commit gives the temporaries their names and removes the sources. The handles of the folder
 * and of the source folders stay open throughout, and files are reached by name through them. A
 * slot's status starts as success; once it fails, the later steps pass that slot over while the
 * others go on.
 */
#include "velk/removal/vault_intake.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <velk/platform/volume_flush.h>

#include "support/aead_stream.h"
#include "support/clock.h"
#include "support/fault_point.h"
#include "support/files.h"
#include "support/random.h"
#include "support/side_by_side.h"
#include "velk/base/paths.h"
#include "velk/removal/perms.h"
#include "velk/removal/seal.h"

namespace velk::removal {

namespace fs = std::filesystem;

namespace {

// 1,048,576 bytes, the most that is asked for in one piece while sealing.
constexpr std::size_t kChunk = 1u << 20;
constexpr const char* kSealFailed = "could not seal quarantine payload";

std::string system_text(const fs::path& p, const std::error_code& ec) { return p.string() + ": " + ec.message(); }

// A view that owns nothing, so the string behind it must outlive its use.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The path is filled in only when a sealed copy had to stay in the vault beside its original.
VaultStatus failure(std::string message, std::optional<fs::path> at = std::nullopt) {
  return Err<VaultFailure>{VaultFailure{std::move(message), std::move(at)}};
}

// A new file of `dir` under the first free temporary name of `target`.
platform::OpenedFile create_temp(const platform::DirHandle& dir, const fs::path& target, fs::path& name) {
  platform::OpenedFile f;
  std::uint64_t nanos = unix_now_ns();
  // Only a taken name leads to another try, with the number one higher: 1000, then 1001. Other
  // errors end the loop at once, and after 64 taken names the caller gets the last error.
  for (int attempt = 0; attempt < 64; ++attempt, ++nanos) {
    name = utf8_path(seal_temp_name(target, nanos));
    f = platform::create_exclusive_at(dir, name, 0600);
    if (f.ok() || f.error != std::errc::file_exists) break;
  }
  return f;
}

// Fills the new file `name` of `dir`, opened as `out`, from `produce`,
// then closes it, owner-only, flushed unless the group's volume flush will
// do that; removed again when any step fails.
template <class Produce>
Status fill_new_file(const platform::DirHandle& dir, const fs::path& folder, const fs::path& name,
                     platform::OpenedFile out, Produce&& produce) {
  // Returns without removing anything, since a failed exclusive create may mean that the name is
  // someone else's file.
  if (!out.ok()) return err(system_text(folder / name, out.error));
  Status st = produce(out.fd.get());
  // Where the whole volume can be flushed, commit does it once for the batch, which spares a flush
  // for each file here.
  if (st && !platform::volume_flush_offered()) {
    if (auto ec = platform::sync_file(out.fd.get())) st = err(system_text(folder / name, ec));
  }
  if (st) {
    // Closed by hand because a write error can show up as late as the close, and the destructor
    // would have no way to report it.
    if (auto ec = out.fd.close()) st = err(system_text(folder / name, ec));
  }
  if (st) st = restrict_to_owner(folder / name);
  if (!st) {
    // Given up before the name is removed, as not every platform lets an open file be deleted.
    out.fd.reset();
    (void)platform::remove_at(dir, name);
  }
  return st;
}

}  // namespace

// One opened parent folder, shared by the slots whose sources lie in it and kept open until commit
// removes them.
struct VaultIntake::SourceFolder {
  platform::OpenedDir opened;
};

// Everything known about one file between add and commit. An empty temp means there is nothing to
// place, and placed tells drop which of the two names the sealed file has.
struct VaultIntake::Slot {
  fs::path source;
  fs::path name;
  std::shared_ptr<SourceFolder> from;
  VaultStatus status{};
  fs::path temp;         // the sealed temporary's name, once written
  fs::path sidecar;      // the sidecar's name, once written
  bool placed = false;   // the sealed file is under its name
  platform::FileId id;   // of the source that was read
};

VaultIntake::VaultIntake(fs::path folder) : folder_(std::move(folder)) {
  // If the folder cannot be opened without following a link, dir_ stays empty and add turns down
  // each file.
  platform::OpenedDir opened = platform::open_dir_nofollow(folder_);
  if (opened.ok()) dir_.emplace(std::move(opened.dir));
}

VaultIntake::~VaultIntake() = default;

std::optional<std::size_t> VaultIntake::add(const fs::path& source, const fs::path& name) {
  // Both names are used relative to an open folder, so each must pass as a plain anchored name.
  if (!dir_ || !platform::anchored_name_ok(name) || !platform::anchored_name_ok(source.filename())) return std::nullopt;
  const fs::path parent = source.parent_path();
  // The entry stays in the map even when the open fails, so further files of that folder are
  // turned down without another try.
  auto& from = source_folders_[parent];
  if (!from) {
    from = std::make_shared<SourceFolder>();
    from->opened = platform::open_dir_nofollow(parent);
  }
  if (!from->opened.ok()) return std::nullopt;
  auto slot = std::make_unique<Slot>();
  slot->source = source;
  slot->name = name;
  slot->from = from;
  slots_.push_back(std::move(slot));
  // The index stays good because slots are only appended; the pointers keep each Slot at its
  // address while the vector grows.
  return slots_.size() - 1;
}

// There is no range check: k must come from add.
const VaultStatus& VaultIntake::status(std::size_t k) const { return slots_[k]->status; }

// Reads and seals one source but never changes it. On failure the slot is left with an error
// status and no temporary, so commit skips it.
void VaultIntake::stage(std::size_t k) {
  Slot& s = *slots_[k];
  const fs::path target = folder_ / s.name;
  // The source through its folder, a link at it refused.
  platform::OpenedFile in = platform::open_at_for_read(s.from->opened.dir, s.source.filename());
  if (!in.ok()) {
    s.status = failure(in.error == std::errc::no_such_file_or_directory
                           ? "quarantine source missing: " + s.source.string()
                           : system_text(s.source, in.error));
    return;
  }
  // Size and modification ticks are taken before the first read, to be compared with those after
  // the last one.
  platform::FileInfo before;
  std::int64_t ticks_before = 0;
  if (auto ec = platform::stat_fd(in.fd.get(), before); ec || !before.regular) {
    s.status = failure(ec ? system_text(s.source, ec) : "not a regular file: " + s.source.string());
    return;
  }
  if (auto ec = platform::modified_ticks_of(in.fd.get(), ticks_before)) {
    s.status = failure(system_text(s.source, ec));
    return;
  }
  // Kept for commit, which removes the source only if its name still leads to this same file.
  if (auto ec = platform::file_id_of(in.fd.get(), s.id)) {
    s.status = failure(system_text(s.source, ec));
    return;
  }

  // Its access, saved in the sidecar; without it the item still moves.
  PermissionRecord record;
  bool captured = false;
  if (auto own = capture_permissions(s.source)) {
    record.permissions = std::move(*own);
    captured = true;
  } else {
    const std::string line = "velk-removal: warning: could not capture permissions for " + s.source.string() + ": " +
                             own.error() + "; recording no sidecar\n";
    std::fputs(line.c_str(), stderr);
    record = no_sidecar_record();
  }

  auto key = quarantine_key();
  if (!key) {
    s.status = failure(std::move(key).error());
    return;
  }
  // Refused before anything is written; the loop below checks again, since the file can grow while
  // it is read.
  if (before.size >= kSealPlainLimit) {
    s.status = failure(kSealFailed);
    return;
  }
  // Drawn afresh for each file, because using a nonce twice under one key would break the cipher's
  // protection.
  auto nonce = random_array<kSealNonceBytes>();
  if (!nonce) {
    s.status = failure(std::move(nonce).error());
    return;
  }
  // Built from the final name and not the temporary's, because the file is renamed after it has
  // been sealed.
  const std::string binding = seal_binding(folder_, target);
  auto stream = aead::Stream::start(aead::Stream::Direction::Seal, aead::Cipher::XChaCha20Poly1305, key->bytes, *nonce,
                                    bytes_of(binding));
  if (!stream) {
    s.status = failure(kSealFailed);
    return;
  }

  // Sealed while it is read, into a temporary of the folder.
  auto seal_into = [&](int fd) -> Status {
    // The sealed file is laid out as magic, nonce, sealed content, then tag. The tag is known only
    // after the last piece, so putting it at the end lets the content be written as it is read.
    if (auto ec = platform::write_all(fd, kBoundSealMagic)) return err(system_text(folder_ / s.temp, ec));
    if (auto ec = platform::write_all(fd, *nonce)) return err(system_text(folder_ / s.temp, ec));
    aead::PieceBuffer buf(before.size, kChunk);
    std::uint64_t total = 0;
    while (true) {
      std::error_code ec;
      // Reads at the offset reached so far. With 1 MiB pieces, a file of 2.5 MiB is read at 0, 1
      // and 2 MiB, giving 1, 1 and 0.5 MiB, and a last read gives 0.
      const std::ptrdiff_t n = read_full_at(in.fd.get(), buf.bytes(), total, ec);
      if (n < 0) return err(system_text(s.source, ec));
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      const std::span<std::uint8_t> piece(buf.data(), static_cast<std::size_t>(n));
      // The piece is sealed in place, so the buffer holds no plain text by the time it is written
      // out.
      if (total >= kSealPlainLimit || !stream->update(piece, piece)) return err(kSealFailed);
      if (auto wec = platform::write_all(fd, piece)) return err(system_text(folder_ / s.temp, wec));
    }
    const aead::Tag tag = stream->finish_seal();
    if (auto ec = platform::write_all(fd, tag)) return err(system_text(folder_ / s.temp, ec));
    // A file written meanwhile is left where it is: what was read may be
    // neither its old content nor its new one.
    platform::FileInfo after;
    std::int64_t ticks_after = 0;
    if (auto ec = platform::stat_fd(in.fd.get(), after)) return err(system_text(s.source, ec));
    if (auto ec = platform::modified_ticks_of(in.fd.get(), ticks_after)) return err(system_text(s.source, ec));
    // The three checks catch different changes: a file that went from 100 to 120 bytes after the
    // last read fails on size, one that grew during it on total, and a rewrite of equal length on
    // the ticks.
    if (after.size != before.size || total != before.size || ticks_after != ticks_before) {
      return err(s.source.string() + " changed while it was sealed; it was left where it was");
    }
    return {};
  };
  platform::OpenedFile temp = create_temp(*dir_, target, s.temp);
  const Status written = fill_new_file(*dir_, folder_, s.temp, std::move(temp), seal_into);
  in.fd.reset();
  if (!written) {
    // fill_new_file has already removed the file, so the name is forgotten as well.
    s.temp.clear();
    s.status = failure(written.error());
    return;
  }

  // Named after the final target, so the sidecar needs no rename in commit. It is created
  // exclusively: one already there makes this step fail.
  const fs::path sidecar = permission_sidecar_path(target).filename();
  const std::string text = encode_permission_record(record);
  Status side = fill_new_file(*dir_, folder_, sidecar, platform::create_exclusive_at(*dir_, sidecar, 0600),
                              [&](int fd) -> Status {
    if (auto ec = platform::write_all(fd, text)) return err(system_text(folder_ / sidecar, ec));
    return {};
  });
  if (!side) {
    // Captured access must not be lost, so the sealed temporary goes and the source stays. If only
    // the marker failed, the file moves on without a sidecar.
    if (captured) {
      (void)platform::remove_at(*dir_, s.temp);
      s.temp.clear();
      s.status = failure("could not store the permission record at " + (folder_ / sidecar).string() + ": " +
                         side.error());
      return;
    }
    const std::string line = "velk-removal: warning: quarantined " + target.string() +
                             " but could not write the no-sidecar record: " + side.error() + "\n";
    std::fputs(line.c_str(), stderr);
  } else {
    s.sidecar = sidecar;
  }
}

// The order protects the item: content is flushed, names are given, the folder is synced, and only
// then do sources go. An interruption leaves the file at its source, sealed in the vault, or both.
void VaultIntake::commit() {
  // Removes what a slot has put into the folder, under whichever name it has now. The result is
  // false if the sealed file could not be removed; the sidecar does not count.
  auto drop = [&](Slot& s) {
    bool whole = true;
    if (!s.temp.empty() && !s.placed) whole = !platform::remove_at(*dir_, s.temp) && whole;
    if (s.placed) whole = !platform::remove_at(*dir_, s.name) && whole;
    if (!s.sidecar.empty()) (void)platform::remove_at(*dir_, s.sidecar);
    s.temp.clear();
    s.sidecar.clear();
    s.placed = false;
    return whole;
  };
  // The sealed files and their sidecars reach the disk, all at once where
  // the volume can be flushed whole, before any takes its name.
  if (platform::volume_flush_offered() && dir_) {
    if (auto ec = platform::flush_volume_of(dir_->fd())) {
      // One flush stands for the whole batch, so its failure undoes every staged slot. The sources
      // have not been touched yet.
      for (auto& slot : slots_) {
        if (!slot->status || slot->temp.empty()) continue;
        (void)drop(*slot);
        slot->status = failure("could not flush " + folder_.string() + ": " + ec.message());
      }
      return;
    }
  }
  bool any = false;
  for (auto& slot : slots_) {
    Slot& s = *slot;
    if (!s.status || s.temp.empty()) continue;
    // A name taken meanwhile costs this slot alone; the loop goes on with the others.
    if (auto ec = platform::rename_at_no_replace(*dir_, s.temp, s.name)) {
      const fs::path target = folder_ / s.name;
      (void)drop(s);
      s.status = failure(ec == std::errc::file_exists ? "quarantine destination already exists: " + target.string()
                                                      : system_text(target, ec));
      continue;
    }
    s.placed = true;
    any = true;
  }
  if (!any) return;
  // The names persist before any source goes.
  if (auto ec = platform::sync_dir(*dir_)) {
    for (auto& slot : slots_) {
      // Only slots that got their name have anything left to undo here; the failed ones were
      // dropped in the loop above.
      if (!slot->placed) continue;
      (void)drop(*slot);
      slot->status = failure("could not flush " + folder_.string() + ": " + ec.message());
    }
    return;
  }
  fault_point("vault.intake-placed");
  // Side by side: a removal may wait on the disk (freeing the blocks).
  std::vector<Slot*> placed;
  for (auto& slot : slots_) {
    if (slot->placed) placed.push_back(slot.get());
  }
  // At most 16 at a time: 40 placed files use 16, three use three. Each call works on its own
  // slot, so the statuses do not collide.
  run_side_by_side(placed.size(), std::min<std::size_t>(placed.size(), 16), [&](std::size_t i) {
    Slot& s = *placed[i];
    // Compares the id saved by stage, so a different file put under the same name since then is
    // not deleted.
    const std::error_code ec = platform::remove_at_if_same(s.from->opened.dir, s.source.filename(), s.id);
    // A source someone else removed meanwhile leaves the sealed copy as the item.
    if (!ec || ec == std::errc::no_such_file_or_directory) return;
    const fs::path target = folder_ / s.name;
    std::string message = "copied into quarantine but the original could not be moved, so the copy was removed: " +
                          system_text(s.source, ec);
    // Neither the source nor the copy could be removed, so the failure carries the path of the
    // copy.
    if (!drop(s)) {
      s.status = failure("copied into quarantine but the original could not be moved: " + system_text(s.source, ec) +
                             "; the copy stays at " + target.string(),
                         target);
      return;
    }
    s.status = failure(std::move(message));
  });
}

}  // namespace velk::removal
