#include "scanning/scan_modes/archive_inspection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>

#include <velk/platform/deflate.h>
#include <velk/platform/folders.h>
#include <velk/platform/process_identity.h>

#include "formats/byte_source.h"
#include "formats/inflate_source.h"
#include "formats/tar.h"
#include "formats/tar_archive.h"
#include "formats/zip.h"
#include "formats/zip_archive.h"
#include "scanning/scan_router/scan_router.h"
#include "support/random.h"
#include "velk/base/bytes.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk::scan_modes {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr std::uint8_t kArchiveMemberOrigin = 5;
constexpr std::size_t kCopyBufferBytes = 1048576;
constexpr std::size_t kGzipWritePiece = 8192;
constexpr std::size_t kMaxMemberNameBytes = 4096;

// The walk file is depth 1; deeper than maxDepth levels is not unpacked.
bool too_deep(std::uint32_t depth, const ArchiveLimits& limits) {
  const std::uint32_t above = depth == 0 ? 0 : depth - 1;
  return above >= limits.maxDepth;
}

// The bytes of an archive as the walks read them: the file itself, or the
// data decoded from a gzip file, whose decoding may be refused (a damaged
// stream, or more expansion than the limits allow).
class ArchiveStream : public formats::ByteSource {
 public:
  virtual bool refused() const { return false; }
};

// An archive file read from its start.
class FileStream final : public ArchiveStream {
 public:
  explicit FileStream(int fd) : file_(fd) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override { return file_.read(out); }

 private:
  formats::FdSource file_;
};

// The data of every member of a gzip file, one after the other. Decoding is
// refused when a header, the compressed data or a trailer is damaged, or
// when the bytes decoded so far exceed the expansion ratio times the bytes
// read from the file so far (at least one).
class GzipStream final : public ArchiveStream {
 public:
  GzipStream(int fd, std::uint64_t ratio) : file_(fd), counted_(file_), ratio_(ratio) {}

  Status open() {
    auto made = formats::InflateSource::make(counted_, platform::InflateFormat::Gzip);
    if (!made.ok()) return err(made.error());
    inflate_ = std::move(made).value();
    return {};
  }
  bool refused() const override { return refused_; }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (refused_) return err(std::string(kRefused));
    auto got = inflate_->read(out.first(std::min(out.size(), kGzipWritePiece)));
    if (!got.ok()) {
      refused_ = !counted_.failed;  // a file that cannot be read is no refusal
      return got;
    }
    decoded_ += *got;
    if (decoded_ > bin::sat_mul(ratio_, std::max<std::uint64_t>(counted_.total, 1))) {
      refused_ = true;
      return err(std::string(kRefused));
    }
    return got;
  }

 private:
  static constexpr std::string_view kRefused = "gzip data refused";

  // Counts what is read from the file and notes a read failure.
  struct Counted final : formats::ByteSource {
    explicit Counted(formats::ByteSource& in) : in(in) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
      auto got = in.read(out);
      if (got.ok()) total += *got;
      else failed = true;
      return got;
    }
    formats::ByteSource& in;
    std::uint64_t total = 0;
    bool failed = false;
  };

  formats::FdSource file_;
  Counted counted_;
  std::uint64_t ratio_;
  std::unique_ptr<formats::InflateSource> inflate_;
  std::uint64_t decoded_ = 0;
  bool refused_ = false;
};

// A read of `stream` failed: a refused stream counts one refusal, anything
// else means the archive could not be unpacked.
void note_failed_read(const ArchiveStream& stream, ArchiveOutcome& outcome) {
  if (stream.refused()) outcome.refusals += 1;
  else outcome.unpackFailed = true;
}

// Removes a member's temporary file when its handling ends, ignoring failure.
class TempFileRemover {
 public:
  explicit TempFileRemover(fs::path path) : path_(std::move(path)) {}
  ~TempFileRemover() { (void)platform::remove_file(path_); }
  TempFileRemover(const TempFileRemover&) = delete;
  TempFileRemover& operator=(const TempFileRemover&) = delete;

 private:
  fs::path path_;
};

// This process's private folder for member files: made once with an
// unpredictable name, owner-only, inside the system's temporary folder, and
// removed (with anything left in it) when the process ends normally. A new
// one is made when the temporary folder changes or the folder has gone.
class MemberFolder {
 public:
  ~MemberFolder() {
    if (!dir_.empty()) (void)platform::remove_all(dir_);
  }

  std::optional<fs::path> get() {
    const fs::path parent = platform::folders().get(platform::KnownFolder::Temp);
    std::lock_guard lock(mu_);
    if (!dir_.empty() && parent == parent_ && still_ours()) return dir_;
    if (!dir_.empty()) {
      (void)platform::remove_entry(dir_);  // only when empty: another worker may still use it
      dir_.clear();
    }
    if (platform::make_private_dir(parent)) return std::nullopt;
    for (int attempt = 0; attempt < 8; ++attempt) {
      const Result<std::string> token = random_hex(8);
      if (!token.ok()) return std::nullopt;
      const fs::path candidate = parent / utf8_path("velk-archive-" + *token);
      const std::error_code ec = platform::create_private_dir_exclusive(candidate);
      if (!ec) {
        parent_ = parent;
        dir_ = candidate;
        return dir_;
      }
      if (ec != std::errc::file_exists) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  bool still_ours() const {
    return platform::kind(dir_, platform::Links::NotFollowed) == platform::EntryKind::Folder;
  }

  std::mutex mu_;
  fs::path parent_;
  fs::path dir_;
};

MemberFolder& member_folder() {
  static MemberFolder folder;
  return folder;
}

// ReadFailed: the archive's data could not be read; the walk decides what
// that counts as.
enum class Extraction { Unpacked, Refused, Failed, ReadFailed };

// What follows a member's unpacking: a plain member is scanned, an archive
// member is inspected one level deeper unless that is too deep.
void handle_unpacked_member(std::string_view member, const fs::path& temp, std::uint32_t depth,
                            const ArchiveLimits& limits, ArchiveOutcome& outcome, const ArchiveRunContext& run) {
  if (archive_kind_of(member) == ArchiveKind::None) {
    scan_archive_member(run, member, temp, outcome);
  } else if (static_cast<std::uint64_t>(depth) + 1 > limits.maxDepth) {
    outcome.refusals += 1;
  } else {
    outcome.add(inspect_archive(temp, member, depth + 1, limits, run));
  }
}

// Copies exactly `n` bytes of `data` into a member file. Data that ends
// early is accepted while what was copied, times the expansion ratio, still
// covers the declared size. A read failure is Failed, and the caller tells
// what it means.
Extraction extract_stored_member(formats::ByteSource& data, std::string_view member, std::uint64_t n,
                                 std::uint32_t depth, const ArchiveLimits& limits, ArchiveOutcome& outcome,
                                 const ArchiveRunContext& run) {
  auto temp = new_member_temp_file();
  if (!temp) {
    outcome.unpackFailed = true;
    return Extraction::Failed;
  }
  TempFileRemover remover(temp->path);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, kCopyBufferBytes)));
  std::uint64_t copied = 0;
  while (copied < n) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), n - copied));
    auto got = data.read(std::span<std::uint8_t>(buffer.data(), want));
    if (!got.ok()) return Extraction::ReadFailed;
    if (*got == 0) {
      if (bin::sat_mul(copied, limits.expansionRatio) >= n) break;
      return Extraction::Refused;
    }
    if (platform::write_all(temp->fd.get(), std::span<const std::uint8_t>(buffer.data(), *got))) {
      outcome.unpackFailed = true;
      return Extraction::Failed;
    }
    copied += *got;
  }
  if (temp->fd.close()) {
    outcome.unpackFailed = true;
    return Extraction::Failed;
  }
  handle_unpacked_member(member, temp->path, depth, limits, outcome, run);
  return Extraction::Unpacked;
}

// Inflates the raw deflate stream in the next `compressed` bytes of the
// archive into a member file; more than `limit` bytes of output is refused.
Extraction extract_deflated_member(int archive, std::string_view member, std::uint64_t compressed,
                                   std::uint64_t limit, std::uint32_t depth, const ArchiveLimits& limits,
                                   ArchiveOutcome& outcome, const ArchiveRunContext& run) {
  auto temp = new_member_temp_file();
  if (!temp) {
    outcome.unpackFailed = true;
    return Extraction::Failed;
  }
  TempFileRemover remover(temp->path);
  auto inflater = platform::deflate_decoder().new_inflater(platform::InflateFormat::RawDeflate);
  if (!inflater) {
    outcome.unpackFailed = true;
    return Extraction::Failed;
  }
  auto fail = [&] {
    outcome.unpackFailed = true;
    return Extraction::Failed;
  };

  std::vector<std::uint8_t> input(static_cast<std::size_t>(std::clamp<std::uint64_t>(compressed, 1, kCopyBufferBytes)));
  std::vector<std::uint8_t> output(kCopyBufferBytes);
  std::uint64_t input_left = compressed;
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
  std::uint64_t produced_total = 0;
  while (true) {
    if (in_pos == in_len && input_left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), input_left));
      std::error_code ec;
      const std::ptrdiff_t got = platform::read_some(archive, std::span<std::uint8_t>(input.data(), want), ec);
      if (got < 0) return fail();
      if (got == 0) {
        input_left = 0;  // the archive ended inside the member
      } else {
        input_left -= static_cast<std::uint64_t>(got);
        in_pos = 0;
        in_len = static_cast<std::size_t>(got);
      }
    }
    const auto step = inflater->inflate(std::span<const std::uint8_t>(input.data() + in_pos, in_len - in_pos), output);
    in_pos += step.consumed;
    if (step.produced > 0) {
      produced_total += step.produced;
      if (produced_total > limit) return Extraction::Refused;
      if (platform::write_all(temp->fd.get(), std::span<const std::uint8_t>(output.data(), step.produced))) {
        return fail();
      }
    }
    if (step.state == platform::InflateState::StreamEnd) break;
    if (step.state != platform::InflateState::More) return fail();
    if (step.consumed == 0 && step.produced == 0 && !(in_pos == in_len && input_left > 0)) {
      return fail();  // the stream stops before its end: corrupt data
    }
  }
  if (temp->fd.close()) return fail();
  handle_unpacked_member(member, temp->path, depth, limits, outcome, run);
  return Extraction::Unpacked;
}

// Walks a tar archive read from `stream`: each regular member unpacked and
// scanned, up to the archive's end or the first refusal.
ArchiveOutcome walk_tar_stream(ArchiveStream& stream, std::uint32_t depth, const ArchiveLimits& limits,
                               const ArchiveRunContext& run) {
  ArchiveOutcome outcome;
  tar::Reader reader(stream);
  while (true) {
    auto next = reader.next();
    if (!next.ok()) {
      // A size field that cannot be read stands for more data than any
      // archive holds: refused, as a member that ends too early is.
      if (!stream.refused() && next.error() == tar::kUnreadableSize) outcome.refusals += 1;
      else note_failed_read(stream, outcome);
      return outcome;
    }
    if (!next.value()) return outcome;
    const tar::Member& member = *next.value();
    const std::string name(trim_unicode_white_space(utf8_lossy(member.path)));
    if (is_unsafe_member_name(name)) {
      outcome.refusals += 1;
      return outcome;
    }
    if (member.type != 0 && member.type != '0') continue;  // not a regular file: its data is skipped
    const Extraction result = extract_stored_member(reader, name, member.size, depth, limits, outcome, run);
    if (result == Extraction::Refused) {
      outcome.refusals += 1;
      return outcome;
    }
    if (result == Extraction::ReadFailed) note_failed_read(stream, outcome);
    if (result != Extraction::Unpacked) return outcome;
  }
}

// Decodes every member of the gzip file open on `fd`: into one member file
// that is scanned (gzip), or straight into the tar walk (tar.gz).
void inspect_gzip(int fd, ArchiveKind kind, std::uint32_t depth, const ArchiveLimits& limits,
                  ArchiveOutcome& outcome, const ArchiveRunContext& run) {
  GzipStream stream(fd, limits.expansionRatio);
  if (!stream.open().ok()) {
    outcome.unpackFailed = true;
    return;
  }
  if (kind == ArchiveKind::TarGz) {
    outcome.add(walk_tar_stream(stream, depth, limits, run));
    return;
  }
  auto temp = new_member_temp_file();
  if (!temp) {
    outcome.unpackFailed = true;
    return;
  }
  TempFileRemover remover(temp->path);
  std::array<std::uint8_t, kGzipWritePiece> piece;
  while (true) {
    auto got = stream.read(piece);
    if (!got.ok()) {
      note_failed_read(stream, outcome);
      return;
    }
    if (*got == 0) break;
    if (platform::write_all(temp->fd.get(), std::span<const std::uint8_t>(piece.data(), *got))) {
      outcome.unpackFailed = true;
      return;
    }
  }
  if (temp->fd.close()) {
    outcome.unpackFailed = true;
    return;
  }
  scan_archive_member(run, "gzip", temp->path, outcome);
}

}  // namespace

ArchiveKind archive_kind_of(std::string_view name) {
  const std::string lower = to_lower_ascii(name);
  const std::string_view n = lower;
  if (n.size() > 6 && n.ends_with(".tar.gz")) return ArchiveKind::TarGz;
  if (n.ends_with(".tgz")) return ArchiveKind::TarGz;
  if (n.ends_with(".tar")) return ArchiveKind::Tar;
  if (n.ends_with(".gz")) return ArchiveKind::Gzip;
  for (std::string_view ending : {".zip", ".jar", ".apk", ".docx", ".xlsx", ".pptx"}) {
    if (n.ends_with(ending)) return ArchiveKind::Zip;
  }
  return ArchiveKind::None;
}

void ArchiveOutcome::add(const ArchiveOutcome& nested) {
  refusals += nested.refusals;
  unpackFailed = unpackFailed || nested.unpackFailed;
  failedMembers.insert(failedMembers.end(), nested.failedMembers.begin(), nested.failedMembers.end());
}

bool is_unsafe_member_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxMemberNameBytes) return true;
  if (name.front() == '/' || name.front() == '\\') return true;
  if (name.find(':') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::optional<MemberTempFile> new_member_temp_file() {
  static std::atomic<std::uint64_t> counter{0};
  const auto folder = member_folder().get();
  if (!folder) return std::nullopt;
  const std::string prefix = "velk-archive-member-" + std::to_string(platform::process_identity().pid()) + "-";
  // The folder is private, so a name can only be taken by a leftover of this
  // very process; the next number is then used.
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path path = *folder / utf8_path(prefix + std::to_string(counter.fetch_add(1, std::memory_order_relaxed)));
    platform::OpenedFile opened = platform::create_exclusive(path, 0600);
    if (opened.ok()) return MemberTempFile{std::move(opened.fd), std::move(path)};
    if (opened.error != std::errc::file_exists) return std::nullopt;
  }
  return std::nullopt;
}

void scan_archive_member(const ArchiveRunContext& run, std::string_view memberName, const fs::path& tempPath,
                         ArchiveOutcome& outcome) {
  std::string display = run.displayPath;
  display += '!';
  display += memberName;
  auto scanned = [&]() -> bool {
    platform::EntryKind entry = platform::EntryKind::Missing;
    if (platform::kind(tempPath, platform::Links::NotFollowed, entry) || entry == platform::EntryKind::Missing ||
        entry == platform::EntryKind::Link) {
      return false;
    }
    std::uintmax_t size = 0;
    if (platform::file_size(tempPath, size)) return false;
    if (route_scan_request(kArchiveMemberOrigin, size)) return false;
    platform::OpenedFile opened = platform::open_for_read(tempPath);
    if (!opened.ok() || !run.scanChunk) return false;
    return scan_in_chunks(opened.fd.get(), size, run.chunks, display, run.scanChunk).complete();
  };
  if (!scanned()) outcome.failedMembers.push_back(std::move(display));
}

ArchiveOutcome walk_tar(const fs::path& path, std::uint32_t depth, const ArchiveLimits& limits,
                        const ArchiveRunContext& run) {
  ArchiveOutcome outcome;
  platform::OpenedFile opened = platform::open_regular_for_read(path);
  if (!opened.ok()) {
    outcome.unpackFailed = true;
    return outcome;
  }
  if (too_deep(depth, limits)) {
    outcome.refusals += 1;
    return outcome;
  }
  FileStream stream(opened.fd.get());
  return walk_tar_stream(stream, depth, limits, run);
}

ArchiveOutcome walk_zip(int fd, std::uint64_t size, std::uint32_t depth, const ArchiveLimits& limits,
                        const ArchiveRunContext& run) {
  ArchiveOutcome outcome;
  auto refuse = [&outcome]() -> ArchiveOutcome& {
    outcome.refusals += 1;
    return outcome;
  };
  if (too_deep(depth, limits) || size < zip::kEndRecordBytes) return refuse();
  auto archive = zip::Archive::open(fd);
  if (!archive.ok()) return refuse();

  while (true) {
    auto next = archive->next();
    if (!next.ok()) {
      outcome.unpackFailed = true;
      return outcome;
    }
    if (!next.value()) break;
    const zip::CentralEntry& entry = next.value()->record;

    const std::string name = utf8_lossy(next.value()->name);
    if (is_unsafe_member_name(name)) {
      outcome.refusals += 1;
      continue;
    }
    if (entry.zip64_unresolved()) {
      outcome.unpackFailed = true;
      continue;
    }
    const std::uint64_t compressed = entry.compressed;
    const std::uint64_t uncompressed = entry.uncompressed;
    if ((entry.sizes_deferred() && (compressed == 0 || uncompressed == 0)) ||
        (uncompressed != 0 &&
         (compressed == 0 || bin::sat_mul(compressed, limits.expansionRatio) < uncompressed))) {
      outcome.refusals += 1;
      continue;
    }

    const Result<std::uint64_t> data_at = archive->data_offset(*next.value());
    if (!data_at.ok()) {
      outcome.refusals += 1;
      continue;
    }
    if (platform::seek_to(fd, *data_at)) {
      outcome.unpackFailed = true;
      return outcome;
    }

    Extraction result = Extraction::Refused;
    if (entry.method == zip::kMethodStored) {
      formats::FdSource data(fd);
      result = extract_stored_member(data, name, compressed, depth, limits, outcome, run);
      if (result == Extraction::ReadFailed) outcome.unpackFailed = true;
    } else if (entry.method == zip::kMethodDeflated) {
      std::uint64_t limit = bin::sat_mul(limits.expansionRatio, compressed);
      if (limit == 0) limit = 1;
      result = extract_deflated_member(fd, name, compressed, limit, depth, limits, outcome, run);
    }
    if (result == Extraction::Refused) outcome.refusals += 1;
  }
  return outcome;
}

ArchiveOutcome inspect_archive(const fs::path& path, std::string_view name, std::uint32_t depth,
                               const ArchiveLimits& limits, const ArchiveRunContext& run) {
  ArchiveOutcome outcome;
  const ArchiveKind kind = archive_kind_of(name);
  if (kind == ArchiveKind::None) return outcome;
  if (platform::EntryKind entry = platform::EntryKind::Missing;
      platform::kind(path, platform::Links::NotFollowed, entry) || entry == platform::EntryKind::Missing) {
    outcome.unpackFailed = true;
    return outcome;
  }
  switch (kind) {
    case ArchiveKind::Zip: {
      platform::OpenedFile opened = platform::open_regular_for_read(path);
      platform::FileInfo info;
      if (!opened.ok() || platform::stat_fd(opened.fd.get(), info)) {
        outcome.unpackFailed = true;
        return outcome;
      }
      return walk_zip(opened.fd.get(), info.size, depth, limits, run);
    }
    case ArchiveKind::Tar:
      return walk_tar(path, depth, limits, run);
    case ArchiveKind::Gzip:
    case ArchiveKind::TarGz: {
      platform::OpenedFile opened = platform::open_regular_for_read(path);
      if (!opened.ok()) {
        outcome.unpackFailed = true;
        return outcome;
      }
      if (too_deep(depth, limits)) {
        outcome.refusals += 1;
        return outcome;
      }
      inspect_gzip(opened.fd.get(), kind, depth, limits, outcome, run);
      return outcome;
    }
    case ArchiveKind::None:
      break;
  }
  return outcome;
}

}  // namespace velk::scan_modes
