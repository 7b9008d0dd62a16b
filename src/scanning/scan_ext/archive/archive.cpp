#include "scanning/scan_ext/archive/archive.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <system_error>

#include <velk/platform/file_ops.h>

#include "formats/inflate_source.h"
#include "formats/seven_zip.h"
#include "formats/tar_archive.h"
#include "formats/zip_archive.h"
#include "scanning/scan_ext/archive/archive_kinds.h"
#include "scanning/scan_ext/archive/findings.h"
#include "scanning/scan_ext/archive/macro_extract.h"
#include "scanning/scan_ext/scan_ext.h"
#include "scanning/scan_router/scan_router.h"
#include "support/path_within.h"
#include "velk/base/bytes.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk::scan_ext {
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kArchiveKind = 5;
constexpr std::size_t kLabelBytes = 60;
constexpr std::size_t kFileNameChars = 80;

enum class Walk { Completed, Bomb, Failed };

std::atomic<std::uint64_t> g_in_memory_member_bytes{kInMemoryMemberBytes};
std::uint64_t in_memory_member_bytes() { return g_in_memory_member_bytes.load(std::memory_order_relaxed); }

// A zip archive open for the scan, shared by the walk and the workers that
// unpack its members (every read is a positioned one).
struct OpenZip {
  platform::UniqueFd fd;
  std::optional<zip::Archive> archive;
};

// One archive scan: its scratch folder, its budget (shared by every nesting
// level) and its hits. The walk runs on the caller's thread; the content
// scans of plain members run on a few worker threads of the scan while the
// walk goes on to the next members. A plain zip member is also unpacked by
// the worker that scans it (the walk reads only its first bytes, to tell
// its kind), and the tar inside a gzip file is walked as it is inflated.
// Hits are put back in the order the members were met, and a failed member
// ends the scan's hits there, as if the walk had stopped at it.
class ArchiveScan {
 public:
  // `folder` is made when the first member needs a scratch file.
  ArchiveScan(fs::path folder, std::uint64_t limit, const ScanLookups& lookups)
      : folder_(std::move(folder)), limit_(limit), lookups_(lookups) {
    if (auto parent = canonical_path(folder_.parent_path())) canonical_folder_ = *parent / folder_.filename();
  }
  ~ArchiveScan() {
    stop_workers();
    if (folder_made_) remove_work_folder(folder_);
  }
  ArchiveScan(const ArchiveScan&) = delete;
  ArchiveScan& operator=(const ArchiveScan&) = delete;

  Walk walk(const fs::path& file, ArchiveKind kind, std::uint32_t depth, const std::string& display);
  // Waits for the member scans; Failed when one of them failed. The hits,
  // in order, up to the first failure.
  Walk finish(Walk walked, std::vector<ThreatHit>& hits);

 private:
  // One result in the order of the walk: a member scan (done when its
  // worker ends) or a hit the walk itself added.
  struct Slot {
    bool done = false;
    bool failed = false;
    bool bomb = false;  // the member passed the scan's budget
    std::vector<ThreatHit> hits;
  };
  struct Job {
    Slot* slot;
    fs::path file;
    std::string display;
    bool in_memory = false;  // `bytes` stand for the file, which was never written
    std::vector<std::uint8_t> bytes;
    // A zip member the worker unpacks first (as the scratch file `file`).
    std::shared_ptr<const OpenZip> zip;
    zip::Member member;
  };
  // The bytes of `inner`, after `head` (bytes already read from it). When
  // `charged`, every byte read counts against the scan's budget: a read that
  // would pass it fails, and over_budget() says so.
  class ChargedSource : public formats::ByteSource {
   public:
    ChargedSource(ArchiveScan& scan, formats::ByteSource& inner, std::span<const std::uint8_t> head, bool charged)
        : scan_(scan), inner_(inner), head_(head), charged_(charged) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    bool over_budget() const { return over_; }

   private:
    ArchiveScan& scan_;
    formats::ByteSource& inner_;
    std::span<const std::uint8_t> head_;
    bool charged_;
    bool over_ = false;
  };
  // Adds `bytes` to what the scan has unpacked; false (nothing added) when
  // that would pass the budget.
  bool charge(std::uint64_t bytes);
  // Puts the result of a member's scan in its slot.
  void complete(Slot* slot, bool failed, bool bomb, std::vector<ThreatHit> hits);
  // Unpacks the zip member of `job` into its scratch file (or memory).
  Walk unpack_zip_member(Job& job);
  void submit(Job job);
  void work();
  // Scans the member of `job` and puts its result in the job's slot.
  void run(Job job);
  // Runs the first waiting job on the calling thread; false when none waits.
  bool run_one();
  void drain();
  void stop_workers();
  bool any_failed();

  Walk walk_zip(platform::UniqueFd fd, std::uint32_t depth, const std::string& display);
  Walk walk_7z(int fd, std::uint32_t depth, const std::string& display);
  Walk walk_tar(formats::ByteSource& data, std::uint32_t depth, const std::string& display);
  Walk walk_stream(formats::ByteSource& payload, std::uint32_t depth, const std::string& display,
                   std::string_view prefix);
  // A member: its bytes in memory while it is small, else its scratch file,
  // removed when its handling ends unless a worker took it over; so a
  // scratch name is only ever met once. `path` is the scratch file's name
  // either way, and what the member's checks and hits go by.
  struct MemberFile {
    fs::path path;
    ArchiveKind kind = ArchiveKind::Unknown;  // told from the bytes unpacked
    bool in_memory = false;
    std::vector<std::uint8_t> bytes;  // when in memory
    bool written = false;  // the scratch file exists
    bool handed_over = false;
    ~MemberFile() {
      if (written && !handed_over) (void)platform::remove_file(path);
    }
  };
  // Unpacks `data` as the scratch file `file_name` (in memory up to the
  // in-memory cut) and tells its kind.
  Walk unpack(formats::ByteSource& data, const std::string& file_name, MemberFile& file);
  // Writes a member held in memory into its scratch file.
  Walk write_out(MemberFile& file);
  // Makes the scratch folder the first time a file goes into it.
  Walk ensure_folder();
  // Whether the checks of a member held in memory need its file: a nested
  // archive, a macro document, UTF-16 script text, or a name whose hits
  // carry a signature note.
  static bool needs_file(const MemberFile& file);
  Walk extract(formats::ByteSource& data, const std::string& file_name, std::uint32_t depth,
               const std::string& display, const std::string& parent);
  // `file.handed_over` is set when a worker took the file (and removes it).
  Walk handle_member(MemberFile& file, std::uint32_t depth, const std::string& display, const std::string& parent);
  // One "Archive_Unchecked" for the scan, naming `display`, unless one is
  // already there.
  void note_unchecked(const std::string& display);
  bool count_member();
  bool declared_too_large(std::uint64_t size) const {
    return size > 0 && (size > limit_ || bin::sat_add(expanded_.load(), size) > limit_);
  }

  fs::path folder_;
  std::optional<fs::path> canonical_folder_;  // what fs::canonical gives for the folder once made
  std::mutex folder_mu_;  // the walk and the workers make the folder
  bool folder_made_ = false;
  std::uint64_t limit_;
  std::atomic<std::uint64_t> expanded_{0};
  std::uint32_t members_ = 0;
  const ScanLookups& lookups_;  // the caller's, outliving the scan
  bool noted_ = false;  // the scan's one "Archive_Unchecked" of the walk was added

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Slot> slots_;  // stable addresses
  std::deque<Job> queue_;
  std::size_t running_ = 0;  // jobs taken by a thread and not done
  std::size_t submitted_ = 0;
  bool stopping_ = false;
  bool failed_ = false;
  std::vector<std::thread> workers_;
};

std::size_t worker_count() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

void ArchiveScan::submit(Job job) {
  std::unique_lock lock(mu_);
  // The members of a small archive are scanned on the walk's own thread: a
  // thread would cost more than it saves there. From the third member on,
  // one worker more for each, up to the limit.
  if (++submitted_ > 2 && workers_.size() < worker_count()) workers_.emplace_back([this] { work(); });
  if (workers_.empty() && !queue_.empty()) {
    lock.unlock();
    run_one();
    lock.lock();
  }
  // A few members wait at most, so that the scratch folder stays small.
  changed_.wait(lock, [&] { return queue_.size() < std::max<std::size_t>(1, 2 * workers_.size()); });
  job.slot = &slots_.emplace_back();
  queue_.push_back(std::move(job));
  changed_.notify_all();
}

void ArchiveScan::work() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      changed_.notify_all();
    }
    run(std::move(job));
  }
}

bool ArchiveScan::run_one() {
  Job job;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return false;
    job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    changed_.notify_all();
  }
  run(std::move(job));
  return true;
}

bool ArchiveScan::charge(std::uint64_t bytes) {
  std::uint64_t now = expanded_.load();
  while (true) {
    const std::uint64_t sum = bin::sat_add(now, bytes);
    if (sum > limit_) return false;
    if (expanded_.compare_exchange_weak(now, sum)) return true;
  }
}

Result<std::size_t> ArchiveScan::ChargedSource::read(std::span<std::uint8_t> out) {
  std::size_t n = 0;
  if (!head_.empty()) {
    n = std::min(out.size(), head_.size());
    std::copy_n(head_.begin(), n, out.begin());
    head_ = head_.subspan(n);
  } else {
    auto got = inner_.read(out);
    if (!got.ok()) return got;
    n = *got;
  }
  if (charged_ && n > 0 && !scan_.charge(n)) {
    over_ = true;
    return err("the archive unpacks to more than its budget");
  }
  return n;
}

void ArchiveScan::complete(Slot* slot, bool failed, bool bomb, std::vector<ThreatHit> hits) {
  std::lock_guard lock(mu_);
  slot->hits = std::move(hits);
  slot->failed = failed;
  slot->bomb = bomb;
  slot->done = true;
  failed_ = failed_ || failed;
  --running_;
  changed_.notify_all();
}

Walk ArchiveScan::unpack_zip_member(Job& job) {
  auto data = job.zip->archive->open_member(job.member);
  if (!data.ok()) return Walk::Failed;
  MemberFile file;
  if (const Walk w = unpack(**data, path_utf8(job.file.filename()), file); w != Walk::Completed) return w;
  if (file.in_memory && needs_file(file)) {
    if (const Walk w = write_out(file); w != Walk::Completed) return w;
  }
  file.handed_over = true;
  job.in_memory = file.in_memory;
  job.bytes = std::move(file.bytes);
  return Walk::Completed;
}

void ArchiveScan::run(Job job) {
  if (job.zip) {
    const Walk unpacked = unpack_zip_member(job);
    job.zip.reset();
    if (unpacked != Walk::Completed) return complete(job.slot, true, unpacked == Walk::Bomb, {});
  }
  bool failed = false;
  std::vector<ThreatHit> hits;
  std::optional<fs::path> canonical;
  if (job.in_memory && canonical_folder_) canonical = *canonical_folder_ / job.file.filename();
  auto found = job.in_memory ? scan_content_bytes(job.file, canonical, job.bytes, kArchiveKind, lookups_)
                             : scan_content(job.file, kArchiveKind, lookups_);
  if (!found.ok()) {
    failed = true;
  } else {
    hits = std::move(found.value());
    for (ThreatHit& h : hits) h.path = job.display;
    const std::string word = file_extension_lower(job.file);
    if (is_script_extension(word) || is_macro_extension(word)) {
      const std::string own = job.file.string();
      for (ThreatHit& h : job.in_memory ? extract_script_bytes(job.file, job.bytes, lookups_.settings)
                                        : extract_macros_and_scripts(job.file, lookups_.settings)) {
        if (h.path.starts_with(own)) h.path = job.display + h.path.substr(own.size());
        else h.path = job.display + " > " + h.path;
        hits.push_back(std::move(h));
      }
    }
  }
  if (!job.in_memory) (void)platform::remove_file(job.file);
  complete(job.slot, failed, false, std::move(hits));
}

void ArchiveScan::drain() {
  // The walk's thread takes its share of what waits instead of only waiting.
  while (run_one()) {
  }
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void ArchiveScan::stop_workers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

bool ArchiveScan::any_failed() {
  std::lock_guard lock(mu_);
  return failed_;
}

Walk ArchiveScan::finish(Walk walked, std::vector<ThreatHit>& hits) {
  drain();
  stop_workers();
  std::lock_guard lock(mu_);
  for (Slot& slot : slots_) {
    if (slot.failed) return walked == Walk::Bomb || slot.bomb ? Walk::Bomb : Walk::Failed;
    for (ThreatHit& h : slot.hits) hits.push_back(std::move(h));
  }
  return walked;
}

bool ArchiveScan::count_member() {
  if (members_ != std::numeric_limits<std::uint32_t>::max()) ++members_;
  return members_ <= kMaxArchiveMembers;
}

void ArchiveScan::note_unchecked(const std::string& display) {
  if (noted_) return;
  noted_ = true;
  std::lock_guard lock(mu_);
  Slot& slot = slots_.emplace_back();
  slot.done = true;
  slot.hits.push_back(archive_unchecked_hit(display));
}

Walk ArchiveScan::walk(const fs::path& file, ArchiveKind kind, std::uint32_t depth, const std::string& display) {
  if (kind == ArchiveKind::Rar || kind == ArchiveKind::Unknown) return Walk::Completed;
  struct Drain {
    ArchiveScan& scan;
    bool nested;
    // The members of a nested archive are scanned before its siblings are
    // unpacked, so that no scratch name is taken twice.
    ~Drain() {
      if (nested) scan.drain();
    }
  } drain_after{*this, depth > 1};
  platform::OpenedFile opened = platform::open_for_read(file, platform::ReadWait::NoWait);
  if (!opened.ok()) return Walk::Failed;
  const int fd = opened.fd.get();
  platform::FileInfo info;
  if (platform::stat_fd(fd, info)) return Walk::Failed;
  formats::FileRangeSource whole(fd, 0, info.size);
  switch (kind) {
    case ArchiveKind::Zip: return walk_zip(std::move(opened.fd), depth, display);
    case ArchiveKind::SevenZip: return walk_7z(fd, depth, display);
    case ArchiveKind::Tar: return walk_tar(whole, depth, display);
    case ArchiveKind::Gzip: {
      auto payload = formats::InflateSource::make(whole, platform::InflateFormat::Gzip);
      if (!payload.ok()) return Walk::Failed;
      return walk_stream(**payload, depth, display, "gz");
    }
    case ArchiveKind::Bzip2: {
      auto payload = formats::Bzip2Source::make(whole);
      if (!payload.ok()) return Walk::Failed;
      return walk_stream(**payload, depth, display, "bz");
    }
    case ArchiveKind::Rar:
    case ArchiveKind::Unknown: break;
  }
  return Walk::Completed;
}

Walk ArchiveScan::walk_zip(platform::UniqueFd fd, std::uint32_t depth, const std::string& display) {
  // The walk lists the members; the workers unpacking them share the file.
  const auto zip_file = std::make_shared<OpenZip>();
  zip_file->fd = std::move(fd);
  auto opened = zip::Archive::open(zip_file->fd.get());
  if (!opened.ok()) return Walk::Failed;
  zip::Archive& archive = zip_file->archive.emplace(std::move(*opened));
  if (archive.declared_entries() > kMaxArchiveMembers) return Walk::Bomb;
  std::uint64_t listed = 0;
  while (true) {
    auto next = archive.next();
    if (!next.ok()) return Walk::Failed;
    if (!next.value()) return Walk::Completed;
    const zip::Member& m = *next.value();
    if (++listed > kMaxArchiveMembers) return Walk::Bomb;
    if (m.is_folder()) continue;
    if (!count_member()) return Walk::Bomb;
    // An encrypted member is told from its directory record and never opened.
    if (m.record.encrypted()) {
      note_unchecked(display);
      continue;
    }
    const std::string name = normalise_member_name(utf8_lossy(m.name));
    const std::string file =
        member_file_name("z" + std::to_string(depth) + "-" + std::to_string(m.index) + "-", member_label(name));
    const fs::path scratch = folder_ / utf8_path(file);
    // Its first bytes tell its kind: a plain member is unpacked by the worker
    // that scans it; a nested archive here, to be walked.
    auto head_data = archive.open_member(m);
    if (!head_data.ok()) return Walk::Failed;
    std::array<std::uint8_t, kCopyHeadBytes> head{};
    auto got = formats::read_full(**head_data, head);
    if (!got.ok()) return Walk::Failed;
    const ArchiveKind kind =
        detect_archive_kind(std::span<const std::uint8_t>(head.data(), *got), file_extension_lower(scratch));
    if (kind != ArchiveKind::Unknown) {
      auto data = archive.open_member(m);
      if (!data.ok()) return Walk::Failed;
      const Walk w = extract(**data, file, depth, display + " > " + name, display);
      if (w != Walk::Completed) return w;
      continue;
    }
    if (is_scan_excluded(scratch, lookups_.settings)) return Walk::Failed;
    Job job{nullptr, scratch, display + " > " + name, false, {}, zip_file, m};
    submit(std::move(job));
    if (any_failed()) return Walk::Failed;
  }
}

Walk ArchiveScan::walk_7z(int fd, std::uint32_t depth, const std::string& display) {
  auto archive = sevenzip::Archive::open(fd);
  if (!archive.ok()) return Walk::Failed;
  std::uint64_t k = 0;
  while (true) {
    auto next = (*archive)->next();
    if (!next.ok()) return Walk::Failed;
    if (!next.value()) return Walk::Completed;
    const sevenzip::Entry& e = *next.value();
    if (e.folder || (e.size && *e.size == 0)) continue;
    if (!count_member()) return Walk::Bomb;
    if (e.size && declared_too_large(*e.size)) return Walk::Bomb;
    const std::string name = normalise_member_name(utf8_lossy(e.name));
    const std::string file =
        member_file_name("s" + std::to_string(depth) + "-" + std::to_string(k++) + "-", member_label(name));
    const Walk w = extract(**archive, file, depth, display + " > " + name, display);
    if (w != Walk::Completed) return w;
  }
}

Walk ArchiveScan::walk_tar(formats::ByteSource& data, std::uint32_t depth, const std::string& display) {
  tar::Reader reader(data);
  std::uint64_t k = 0;
  while (true) {
    auto next = reader.next();
    if (!next.ok()) return Walk::Failed;
    if (!next.value()) return Walk::Completed;
    const tar::Member& m = *next.value();
    if (m.is_folder()) continue;
    ++k;
    if (!count_member()) return Walk::Bomb;
    if (declared_too_large(m.size)) return Walk::Bomb;
    const std::string stored = is_valid_utf8(m.path) ? m.path : "entry-" + std::to_string(k);
    const std::string name = normalise_member_name(stored);
    const std::string file =
        member_file_name("t" + std::to_string(depth) + "-" + std::to_string(k) + "-", member_label(name));
    const Walk w = extract(reader, file, depth, display + " > " + name, display);
    if (w != Walk::Completed) return w;
  }
}

// The single payload of a gzip or bzip2 file (all its members or streams):
// a tar is walked at the same depth, anything else handled as a member.
Walk ArchiveScan::walk_stream(formats::ByteSource& payload, std::uint32_t depth, const std::string& display,
                              std::string_view prefix) {
  const std::string file_name = std::string(prefix) + std::to_string(depth) + "-payload";
  std::array<std::uint8_t, kCopyHeadBytes> head_bytes{};
  auto got = formats::read_full(payload, head_bytes);
  if (!got.ok()) return Walk::Failed;
  const auto head = std::span<const std::uint8_t>(head_bytes.data(), *got);
  const std::string inner = display + " > payload";
  if (detect_archive_kind(head, file_extension_lower(folder_ / utf8_path(file_name))) == ArchiveKind::Tar) {
    // The tar is walked as it is inflated, so that its members are scanned
    // while the rest of it is still being unpacked; the payload counts
    // against the budget as a whole as well as member by member.
    ChargedSource tar_data(*this, payload, head, true);
    const Walk w = walk_tar(tar_data, depth, inner);
    return tar_data.over_budget() ? Walk::Bomb : w;
  }
  ChargedSource rest(*this, payload, head, false);  // unpack() charges it
  MemberFile out;
  if (const Walk w = unpack(rest, file_name, out); w != Walk::Completed) return w;
  return handle_member(out, depth, inner, display);
}

Walk ArchiveScan::ensure_folder() {
  std::lock_guard lock(folder_mu_);
  if (folder_made_) return Walk::Completed;
  // Members already scanned from memory keep their hits: the archive is then
  // unchecked from here on, as for any other failure.
  if (!create_scan_temp_dir(folder_).ok()) return Walk::Failed;
  folder_made_ = true;
  return Walk::Completed;
}

Walk ArchiveScan::unpack(formats::ByteSource& data, const std::string& file_name, MemberFile& file) {
  file.path = folder_ / utf8_path(file_name);
  // Into memory while the member stays within the cut, in chunks, each
  // charged to the budget before it is kept.
  std::array<std::uint8_t, 65536> chunk;
  std::vector<std::uint8_t> held;
  std::optional<OpenScratchFile> out;
  while (true) {
    auto got = data.read(chunk);
    if (!got.ok()) return Walk::Failed;
    if (*got == 0) break;
    if (!charge(*got)) return Walk::Bomb;
    const auto piece = std::span<const std::uint8_t>(chunk.data(), *got);
    if (out) {
      if (!out->write(piece).ok()) return Walk::Failed;
      continue;
    }
    held.insert(held.end(), piece.begin(), piece.end());
    if (held.size() > in_memory_member_bytes()) {
      if (const Walk w = ensure_folder(); w != Walk::Completed) return w;
      auto created = OpenScratchFile::create(folder_, file_name);
      if (!created.ok()) return Walk::Failed;
      out.emplace(std::move(*created));
      file.written = true;
      if (!out->write(held).ok()) return Walk::Failed;
      held.resize(std::min(held.size(), kCopyHeadBytes));
    }
  }
  if (out) {
    if (!out->close().ok()) return Walk::Failed;
    file.kind = detect_archive_kind(held, file_extension_lower(file.path));
    return Walk::Completed;
  }
  file.kind = detect_archive_kind(std::span<const std::uint8_t>(held.data(), std::min(held.size(), kCopyHeadBytes)),
                                  file_extension_lower(file.path));
  file.in_memory = true;
  file.bytes = std::move(held);
  return Walk::Completed;
}

Walk ArchiveScan::write_out(MemberFile& file) {
  if (!file.in_memory) return Walk::Completed;
  if (const Walk w = ensure_folder(); w != Walk::Completed) return w;
  auto out = OpenScratchFile::create(folder_, path_utf8(file.path.filename()));
  if (!out.ok()) return Walk::Failed;
  file.written = true;
  if (!out->write(file.bytes).ok() || !out->close().ok()) return Walk::Failed;
  file.in_memory = false;
  file.bytes = {};
  return Walk::Completed;
}

bool ArchiveScan::needs_file(const MemberFile& file) {
  if (file.kind != ArchiveKind::Unknown) return true;
  const std::string word = file_extension_lower(file.path);
  if (is_macro_extension(word) || has_signature_note_extension(file.path)) return true;
  return is_script_extension(word) && is_utf16_marked(file.bytes);
}

Walk ArchiveScan::extract(formats::ByteSource& data, const std::string& file_name, std::uint32_t depth,
                          const std::string& display, const std::string& parent) {
  MemberFile out;
  if (const Walk w = unpack(data, file_name, out); w != Walk::Completed) return w;
  return handle_member(out, depth, display, parent);
}

Walk ArchiveScan::handle_member(MemberFile& member, std::uint32_t depth, const std::string& display,
                                const std::string& parent) {
  const ArchiveKind kind = member.kind;
  const fs::path& file = member.path;
  if (kind == ArchiveKind::Rar) {
    // A rar cannot be opened here: the archive that holds it was not fully checked.
    note_unchecked(parent);
    return Walk::Completed;
  }
  if (kind != ArchiveKind::Unknown) {
    if (depth >= kMaxArchiveDepth) return Walk::Bomb;
    if (const Walk w = write_out(member); w != Walk::Completed) return w;
    return walk(file, kind, depth + 1, display);
  }
  if (is_scan_excluded(file, lookups_.settings)) return Walk::Failed;
  if (member.in_memory && needs_file(member)) {
    if (const Walk w = write_out(member); w != Walk::Completed) return w;
  }
  // The worker scans the member and then removes its file, if it has one.
  member.handed_over = true;
  Job job{nullptr, file, display, member.in_memory, std::move(member.bytes), nullptr, {}};
  submit(std::move(job));
  return any_failed() ? Walk::Failed : Walk::Completed;
}

ArchiveScanResult unchecked(const std::string& display) { return {{archive_unchecked_hit(display)}, false}; }

}  // namespace

std::string normalise_member_name(std::string_view stored) {
  std::string text(stored);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string_view> kept;
  std::string_view rest = text;
  bool first = true;
  while (true) {
    const std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (first && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z')))
      part.remove_prefix(2);  // a drive prefix
    first = false;
    if (!part.empty() && part != "." && part != "..") kept.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (kept.empty()) return "entry";
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

std::string member_label(std::string_view normalised) {
  std::string label(normalised);
  std::replace(label.begin(), label.end(), '/', '_');
  if (label.size() <= kLabelBytes) return label;
  std::size_t start = label.size() - kLabelBytes;
  while (start < label.size() && (static_cast<unsigned char>(label[start]) & 0xC0) == 0x80) ++start;
  return label.substr(start);
}

std::string member_file_name(std::string_view prefix, std::string_view label) {
  std::string name = utf8_lossy(std::string(prefix) + std::string(label));
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  name = std::string(first_code_points(name, kFileNameChars));
  return name.empty() ? "entry" : name;
}

namespace testing {
ScopedInMemoryMemberBytes::ScopedInMemoryMemberBytes(std::uint64_t bytes) : saved_(g_in_memory_member_bytes.exchange(bytes)) {}
ScopedInMemoryMemberBytes::~ScopedInMemoryMemberBytes() { g_in_memory_member_bytes.store(saved_); }
}  // namespace testing

ZipPrescan zip_prescan(int fd, std::uint64_t size) {
  const std::uint64_t limit = expansion_limit(size);
  if (size < zip::kLocalHeaderBytes) return ZipPrescan::Clear;
  std::uint64_t offset = 0;
  std::uint32_t headers = 0;
  std::uint64_t total = 0;
  while (true) {
    std::array<std::uint8_t, zip::kLocalHeaderBytes> fixed{};
    std::error_code ec;
    const std::ptrdiff_t got = platform::read_at(fd, fixed, offset, ec);
    if (got < 0) return ZipPrescan::Unreadable;
    if (static_cast<std::size_t>(got) < fixed.size()) return ZipPrescan::Clear;
    const std::optional<zip::LocalHeader> h = zip::read_local_header(fixed);
    if (!h) return ZipPrescan::Clear;
    if (++headers > kMaxArchiveMembers) return ZipPrescan::Bomb;
    std::uint64_t declared = h->uncompressed;
    if ((h->compressed == zip::kMaxed32 || h->uncompressed == zip::kMaxed32) && h->extra_length >= 4) {
      std::vector<std::uint8_t> extra(h->extra_length);
      const std::uint64_t at = offset + zip::kLocalHeaderBytes + h->name_length;
      if (!formats::read_exact_at(fd, at, extra).ok()) return ZipPrescan::Unreadable;
      if (auto wide = zip::local_zip64_size(extra)) declared = *wide;
    }
    if (declared > limit) return ZipPrescan::Bomb;
    total = bin::sat_add(total, declared);
    if (total > limit) return ZipPrescan::Bomb;
    if ((h->flags & 0x08) != 0 && h->compressed == 0) return ZipPrescan::Clear;
    const std::uint64_t next = bin::sat_add(
        offset, bin::sat_add(zip::kLocalHeaderBytes, bin::sat_add(h->variable_bytes(), h->compressed)));
    if (next <= offset || next > size || bin::sat_add(next, zip::kLocalHeaderBytes) > size) return ZipPrescan::Clear;
    offset = next;
  }
}

ArchiveScanResult scan_archive_members(const fs::path& path) { return scan_archive_members(path, scan_lookups()); }

ArchiveScanResult scan_archive_members(const fs::path& path, const ScanLookups& lookups) {
  const std::string display = display_text(path);
  if (is_scan_excluded(path, lookups.settings)) return unchecked(display);
  platform::EntryKind entry = platform::EntryKind::Missing;
  if (platform::kind(path, platform::Links::NotFollowed, entry) || entry == platform::EntryKind::Missing) {
    return unchecked(display);
  }
  if (entry == platform::EntryKind::Folder || entry == platform::EntryKind::Link) return unchecked(display);
  platform::FileInfo info;
  if (platform::stat_path(path, info)) return unchecked(display);
  if (route_scan_request(kArchiveKind, info.size)) return unchecked(display);
  const ArchiveKind kind = sniff_archive_kind(path);
  const std::string word = file_extension_lower(path);
  if (kind == ArchiveKind::Rar || word == "rar") return unchecked(display);
  if (kind == ArchiveKind::Unknown && !is_archive_extension(word)) return {};
  if (kind == ArchiveKind::Zip) {
    platform::OpenedFile opened = platform::open_for_read(path, platform::ReadWait::NoWait);
    if (!opened.ok()) return unchecked(display);
    switch (zip_prescan(opened.fd.get(), info.size)) {
      case ZipPrescan::Bomb: return {{archive_bomb_hit(display)}, true};
      case ZipPrescan::Unreadable: return unchecked(display);
      case ZipPrescan::Clear: break;
    }
  }
  const fs::path folder = next_scan_temp_dir();
  platform::FileInfo fresh;
  const std::uint64_t size = platform::stat_path(path, fresh) ? 0 : fresh.size;
  std::vector<ThreatHit> hits;
  Walk outcome = Walk::Completed;
  {
    ArchiveScan scan(folder, expansion_limit(size), lookups);
    outcome = scan.finish(scan.walk(path, kind, 1, display), hits);
  }
  switch (outcome) {
    case Walk::Completed: return {std::move(hits), false};
    case Walk::Bomb: return {{archive_bomb_hit(display)}, true};
    case Walk::Failed: break;
  }
  // What was found before the walk failed is kept, with the unchecked hit.
  const bool noted = std::any_of(hits.begin(), hits.end(), [&](const ThreatHit& h) {
    return h.rule == "Archive_Unchecked" && h.path == display;
  });
  if (!noted) hits.push_back(archive_unchecked_hit(display));
  return {std::move(hits), false};
}

std::vector<ThreatHit> scan_ext_dispatch(const fs::path& path) { return scan_ext_dispatch(path, scan_lookups()); }

std::vector<ThreatHit> scan_ext_dispatch(const fs::path& path, const ScanLookups& lookups) {
  const ScanExtSettings& settings = lookups.settings;
  if (is_scan_excluded(path, settings)) return {content_unchecked_hit(path, "excluded")};
  const std::string word = file_extension_lower(path);
  std::vector<ThreatHit> hits;
  if (settings.scan_archives && is_archive_extension(word)) hits = scan_archive_members(path, lookups).hits;
  if (settings.scan_scripts_macros && (is_script_extension(word) || is_macro_extension(word))) {
    for (ThreatHit& h : extract_macros_and_scripts(path, settings)) hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace velk::scan_ext
