#include "scanning/scan_modes/run.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>

#include "scanning/rules/rules.h"
#include "scanning/scan_modes/archive_inspection.h"
#include "scanning/scan_modes/schedule.h"
#include "scanning/scan_router/scan_router.h"
#include "scanning/self_exclude/self_exclude.h"
#include "support/clock.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk::scan_modes {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kIdleSampleEvery{5};
// Batches whose files may be checked while the oldest one is still open: a
// slow file then holds up no other worker.
constexpr std::size_t kBatchesAhead = 8;
constexpr std::uint32_t kMaxDepth32 = std::numeric_limits<std::uint32_t>::max();

std::string display(const fs::path& p) { return utf8_lossy(p.string()); }

std::string no_access_line(const std::string& shown) { return std::string(kNoAccess) + " (" + shown + ")"; }
std::string contents_line(const std::string& shown) { return std::string(kContentsLinePrefix) + shown + ")"; }

// Metadata without following links.
enum class EntryType { Missing, Folder, Link, Regular, Other };
EntryType entry_type(const fs::path& p) {
  switch (platform::kind(p, platform::Links::NotFollowed)) {
    case platform::EntryKind::Missing: return EntryType::Missing;
    case platform::EntryKind::Folder: return EntryType::Folder;
    case platform::EntryKind::Link: return EntryType::Link;
    case platform::EntryKind::Regular: return EntryType::Regular;
    case platform::EntryKind::Other: return EntryType::Other;
  }
  return EntryType::Missing;
}

void take_idle_sample(RunContext& run) {
  const IdleSample sample = idle_sample();
  gate_idle_sample(run.gate, unix_now_secs(), sample.idle);
  run.lastIdleSample = platform::clock().monotonic_now();
  reset_bucket_for_gate(run.pacing.bucket, run.gate);
}

struct Words {
  std::string phase, code;
};

Words running_words(const RunContext& run) {
  switch (run.mode) {
    case ScanMode::Quick: return {"running", "quick_running"};
    case ScanMode::Deep: return {"running", "deep_running"};
    case ScanMode::Extensive:
      if (run.gate.state == GateState::Throttled) {
        if (run.gate.idleUnknown) return {"throttled", "extensive_throttled_idle_unknown"};
        return {"backed_off", "extensive_backed_off"};
      }
      return {"running", "extensive_running"};
  }
  return {"running", "deep_running"};
}

ScanJobStatus status_of(RunContext& run, const BatchTotals& totals, Words words, bool running) {
  ScanJobStatus s;
  s.mode = std::string(mode_word(run.mode));
  s.phase = std::move(words.phase);
  s.messageCode = std::move(words.code);
  s.filesScanned = totals.filesScanned;
  s.bytesStreamed = totals.bytesStreamed;
  s.filesSkipped = totals.filesSkipped;
  s.archiveRefusals = totals.archiveRefusals;
  s.skipLines = report_lines(run, totals);
  s.hits = run.hits_copy();
  s.running = running;
  s.checkpointFiles = totals.filesCompleted;
  return s;
}

struct Frame {
  std::vector<fs::path> children;
  bool depthLimited = false;
  std::uint32_t maxDepth = 0;
  std::size_t next = 0;
  std::uint32_t depth = 0;
};

}  // namespace

// The run's worker threads. They wait between batches, so that each keeps
// its rule scanner and chunk buffer from one batch to the next.
class BatchWorkers {
 public:
  BatchWorkers() = default;
  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;
  ~BatchWorkers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& slot : slots_) {
      if (slot->thread.joinable()) slot->thread.join();
    }
  }

  // Runs `work` once on each of `count` threads and returns when every one
  // has returned. A thread whose `work` answers false ends after it, and a
  // new thread, started from the caller as in the first batch, takes its
  // place in the next batch.
  void run(std::size_t count, const std::function<bool()>& work) {
    std::unique_lock lock(mu_);
    while (slots_.size() < count) slots_.push_back(std::make_unique<Slot>());
    for (std::size_t i = 0; i < count; ++i) {
      Slot& slot = *slots_[i];
      if (!slot.ended) continue;
      lock.unlock();
      slot.thread.join();
      lock.lock();
      slot.ended = false;
    }
    work_ = &work;
    pending_ = count;
    for (std::size_t i = 0; i < count; ++i) {
      Slot& slot = *slots_[i];
      if (!slot.thread.joinable()) slot.thread = std::thread([this, &slot] { serve(slot); });
      slot.go = true;
    }
    wake_.notify_all();
    done_.wait(lock, [&] { return pending_ == 0; });
    work_ = nullptr;
  }

 private:
  struct Slot {
    std::thread thread;
    bool go = false;
    bool ended = false;
  };

  void serve(Slot& slot) {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return slot.go || stopping_; });
      if (!slot.go) return;
      const std::function<bool()>& work = *work_;
      lock.unlock();
      const bool keep = work();
      lock.lock();
      slot.go = false;
      if (!keep) slot.ended = true;
      if (--pending_ == 0) done_.notify_one();
      if (!keep) return;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::vector<std::unique_ptr<Slot>> slots_;
  const std::function<bool()>* work_ = nullptr;
  std::size_t pending_ = 0;
  bool stopping_ = false;
};

// Writes checkpoints into the schedule file on its own thread, newest first:
// while one write is in flight, a newer checkpoint replaces any older one
// still waiting, so the run never waits for the disk and the file only ever
// moves forward.
class CheckpointWriter {
 public:
  CheckpointWriter() = default;
  CheckpointWriter(const CheckpointWriter&) = delete;
  CheckpointWriter& operator=(const CheckpointWriter&) = delete;
  ~CheckpointWriter() {
    flush();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void submit(fs::path schedule, Checkpoint checkpoint) {
    {
      std::lock_guard lock(mu_);
      waiting_ = Pending{std::move(schedule), std::move(checkpoint)};
      if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    }
    changed_.notify_all();
  }

  // Returns once nothing is waiting or being written.
  void flush() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !waiting_ && !writing_; });
  }

 private:
  struct Pending {
    fs::path schedule;
    Checkpoint checkpoint;
  };

  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return waiting_ || stopping_; });
      if (!waiting_) return;
      Pending next = std::move(*waiting_);
      waiting_.reset();
      writing_ = true;
      lock.unlock();
      ScheduleFile file = scan_schedule_load(next.schedule);
      file.checkpoint = std::move(next.checkpoint);
      (void)scan_schedule_save(next.schedule, file);  // the run goes on without its resume point
      lock.lock();
      writing_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<Pending> waiting_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

RunContext::RunContext() = default;
RunContext::~RunContext() = default;

std::string resume_skip_line(std::uint64_t skipped) {
  return "Skipped " + std::to_string(skipped) + (skipped == 1 ? " file" : " files") +
         " already checked by the interrupted scan";
}

void BatchTotals::add(const FileOutcome& f) {
  filesScanned += f.filesScanned;
  filesSkipped += f.filesSkipped;
  filesCompleted += f.filesCompleted;
  bytesStreamed += f.bytesStreamed;
  archiveRefusals += f.archiveRefusals;
  couldNotCheckLines.insert(couldNotCheckLines.end(), f.couldNotCheckLines.begin(), f.couldNotCheckLines.end());
  if (f.refusalLine) refusalLines.push_back(*f.refusalLine);
}

void BatchTotals::add(const BatchTotals& b) {
  filesScanned += b.filesScanned;
  filesSkipped += b.filesSkipped;
  filesCompleted += b.filesCompleted;
  bytesStreamed += b.bytesStreamed;
  archiveRefusals += b.archiveRefusals;
  couldNotCheckLines.insert(couldNotCheckLines.end(), b.couldNotCheckLines.begin(), b.couldNotCheckLines.end());
  refusalLines.insert(refusalLines.end(), b.refusalLines.begin(), b.refusalLines.end());
}

ChunkSettings RunContext::chunk_settings() const {
  ChunkSettings s;
  s.chunkSize = std::max<std::size_t>(profile.chunkSize, 1);
  s.overlap = std::min(profile.overlap, s.chunkSize - 1);
  return s;
}

ChunkScan RunContext::chunk_scan() {
  return [this](std::string_view name, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    return scan_chunk(*this, name, offset, bytes);
  };
}

std::vector<ThreatHit> RunContext::hits_copy() {
  std::lock_guard lock(hitsMu);
  return hits;
}

std::vector<std::string> report_lines(const RunContext& run, const BatchTotals& totals) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& line) {
    if (seen.insert(line).second) out.push_back(line);
  };
  for (const auto& l : run.carriedLines) add(l);
  if (run.resumeSkipped != 0) add(resume_skip_line(run.resumeSkipped));
  for (const auto& l : totals.couldNotCheckLines) add(l);
  for (const auto& l : totals.refusalLines) add(l);
  return out;
}

namespace {

bool limit_already_reached(RunContext& run) {
  std::lock_guard lock(run.hitsMu);
  return run.hits.size() >= kMaxRunHits;
}

std::string rules_failed(RunContext& run, std::string text) {
  run.rulesFailed = true;
  scan_mode_stop_requested() = true;
  return text;
}

// Keeps a chunk's hits in order until the list holds kMaxRunHits; the
// failure text once it does.
std::optional<std::string> keep_chunk_hits(RunContext& run, std::vector<ThreatHit>& found) {
  std::lock_guard lock(run.hitsMu);
  for (auto& hit : found) {
    if (run.hits.size() >= kMaxRunHits) break;
    run.hits.push_back(std::move(hit));
  }
  if (run.hits.size() >= kMaxRunHits) {
    run.limitReached = true;
    scan_mode_stop_requested() = true;
    return std::string(kFindingsLimitText);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> scan_chunk(RunContext& run, std::string_view path, std::uint64_t offset,
                                      std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  if (limit_already_reached(run)) return std::string(kFindingsLimitText);
  const std::string name = std::string(path) + "#" + std::to_string(offset);
  auto found = scan_buffer_with_rules(name, bytes, bytes.size(), run.origin());
  if (!found.ok()) return rules_failed(run, std::move(found).error());
  return keep_chunk_hits(run, found.value());
}

namespace {

// check_one_file with `scan` for the chunks, without the pacing charge:
// `took` gets the time the check took.
FileOutcome check_file_with(const fs::path& p, RunContext& run, const ChunkScan& scan,
                            std::chrono::nanoseconds& took) {
  const auto started = std::chrono::steady_clock::now();
  const std::string shown = display(p);
  FileOutcome out;
  out.filesCompleted = 1;
  auto finish = [&]() -> FileOutcome {
    took = std::chrono::steady_clock::now() - started;
    return out;
  };
  auto not_checked = [&]() -> FileOutcome {
    out.couldNotCheckLines.push_back(contents_line(shown));
    return finish();
  };

  switch (entry_type(p)) {
    case EntryType::Missing:
      out.couldNotCheckLines.push_back(no_access_line(shown));
      return finish();
    case EntryType::Folder:
    case EntryType::Link:
    // Pipes, sockets and devices have no content to sweep, and opening a
    // pipe would wait for a writer.
    case EntryType::Other:
      out.filesSkipped = 1;
      return finish();
    case EntryType::Regular: break;
  }
  // The product's own files (its programs, installation and shipped rule and
  // definition files) are never reported: clean without reading them.
  if (is_self_path(p) || self_binary_match(p)) {
    out.filesScanned = 1;
    return finish();
  }

  if (entry_type(p) != EntryType::Regular) return not_checked();
  std::uintmax_t size = 0;
  if (platform::file_size(p, size)) return not_checked();
  if (route_scan_request(run.origin(), size)) return not_checked();
  platform::OpenedFile file = platform::open_regular_for_read(p);
  if (!file.ok()) return not_checked();
  const ChunkSettings settings = run.chunk_settings();
  const ChunkReadResult read = scan_in_chunks(file.fd.get(), size, settings, shown, scan);
  file.fd.reset();
  if (!read.complete()) return not_checked();
  out.filesScanned = 1;
  out.bytesStreamed = read.bytesRead;

  if (run.profile.archives && archive_kind_of(shown) != ArchiveKind::None &&
      is_valid_utf8(p.filename().string())) {
    ArchiveRunContext archive_run{shown, settings, scan};
    const ArchiveOutcome a = inspect_archive(p, shown, 1, ArchiveLimits{}, archive_run);
    out.archiveRefusals += a.refusals;
    if (a.unpackFailed) {
      out.couldNotCheckLines.push_back(no_access_line(shown));
      out.filesScanned = 0;
    } else if (a.refusals != 0) {
      out.refusalLine = std::string(kArchiveRefusedText) + " (" + shown + ")";
    }
    for (const auto& member : a.failedMembers) {
      out.couldNotCheckLines.push_back(contents_line(member));
      out.filesScanned = 0;
    }
  }
  return finish();
}

// True when the run may check the files of a batch before the batches ahead
// of it are taken in: nothing the run reads while walking (time budget, file
// limit) and no pacing (its sleeps and the lowered priority belong to each
// batch's own workers) could tell the difference.
bool may_check_ahead(RunContext& run) {
  const ScanModeProfile& p = run.profile;
  return !p.timeBudget && !p.fileLimit && p.pauseEveryFiles == 0 && run.pacing.bucket.pause_now() == 0;
}

// What the check of a file found while its batch was not yet taken in: the
// outcome as if every chunk had been accepted, and each chunk's hits (or the
// rule failure that ended the read). Taking the record in replays scan_chunk
// on those answers, so the run ends exactly as if the file had been checked
// at that moment.
struct FileRecord {
  struct Chunk {
    std::vector<ThreatHit> hits;
    std::optional<std::string> failure;
  };
  std::string shown;
  FileOutcome outcome;
  std::vector<Chunk> chunks;
  std::chrono::nanoseconds took{};
};

FileRecord check_file_ahead(const fs::path& p, RunContext& run) {
  FileRecord record;
  record.shown = display(p);
  std::size_t own_hits = 0;
  const ChunkScan record_chunk = [&](std::string_view path, std::uint64_t offset,
                                     std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
    if (bytes.empty()) return std::nullopt;
    // The limit is reached for good: the replay ends the file here anyway.
    if (run.limitReached) return std::string(kFindingsLimitText);
    const std::string name = std::string(path) + "#" + std::to_string(offset);
    auto found = scan_buffer_with_rules(name, bytes, bytes.size(), run.origin());
    if (!found.ok()) {
      record.chunks.push_back({{}, std::move(found).error()});
      return record.chunks.back().failure;
    }
    own_hits += found.value().size();
    record.chunks.push_back({std::move(found).value(), std::nullopt});
    // This file alone fills the list: the replay ends the file here.
    if (own_hits >= kMaxRunHits) return std::string(kFindingsLimitText);
    return std::nullopt;
  };
  record.outcome = check_file_with(p, run, record_chunk, record.took);
  return record;
}

// Takes a record into the run: scan_chunk's steps on each recorded chunk,
// then the recorded outcome, or "not checked" when a chunk fails now.
FileOutcome take_in(FileRecord& record, RunContext& run) {
  bool failed = false;
  for (FileRecord::Chunk& chunk : record.chunks) {
    if (limit_already_reached(run)) {
      failed = true;
    } else if (chunk.failure) {
      (void)rules_failed(run, std::move(*chunk.failure));
      failed = true;
    } else {
      failed = keep_chunk_hits(run, chunk.hits).has_value();
    }
    if (failed) break;
  }
  charge_file_time(run.profile, run.pacing, record.took);
  if (!failed) return std::move(record.outcome);
  FileOutcome out;
  out.filesCompleted = 1;
  out.couldNotCheckLines.push_back(contents_line(record.shown));
  return out;
}

}  // namespace

FileOutcome check_one_file(const fs::path& p, RunContext& run) {
  std::chrono::nanoseconds took{};
  FileOutcome out = check_file_with(p, run, run.chunk_scan(), took);
  charge_file_time(run.profile, run.pacing, took);
  return out;
}

// The batches of a run whose files may be checked ahead (may_check_ahead),
// on worker threads of their own. The oldest batch is open: its files are
// checked as check_file_batch checks them. Files of the batch behind it are
// checked ahead by workers that have nothing left in the open one, and
// their records wait until that batch opens, after the report of the one
// before. So the report after each batch sees exactly that batch's files,
// and no worker waits at the end of a batch for the slowest file.
class AheadBatches {
 public:
  explicit AheadBatches(RunContext& run) : run_(run) {
    const unsigned n = std::max(run.profile.workers, 1u);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { serve(); });
  }
  AheadBatches(const AheadBatches&) = delete;
  AheadBatches& operator=(const AheadBatches&) = delete;
  ~AheadBatches() {
    drop_all();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return batches_.size();
  }

  // Adds a batch behind the others; the first one opens at once.
  void submit(std::vector<fs::path> files) {
    auto batch = std::make_unique<Batch>();
    batch->files = std::move(files);
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = batches_.empty();
      batches_.push_back(std::move(batch));
    }
    changed_.notify_all();
    if (first) open_front();
  }

  // Waits until every file of the open batch is taken in, adds its totals to
  // `totals` and removes it. The batch behind it stays closed until
  // open_front.
  void finish_front(BatchTotals& totals) {
    std::unique_lock lock(mu_);
    Batch& front = *batches_.front();
    changed_.wait(lock, [&] { return front.takenIn == front.files.size(); });
    totals.add(front.totals);
    batches_.pop_front();
  }

  // Opens the oldest batch: the records of its files checked ahead are taken
  // in now, and its remaining files are checked as in any batch.
  void open_front() {
    std::vector<FileRecord> held;
    Batch* front = nullptr;
    {
      std::lock_guard lock(mu_);
      if (batches_.empty()) return;
      front = batches_.front().get();
      front->open = true;
      held = std::move(front->held);
      front->held.clear();
    }
    changed_.notify_all();
    for (FileRecord& record : held) {
      FileOutcome one = take_in(record, run_);
      std::lock_guard lock(mu_);
      front->totals.add(one);
      ++front->takenIn;
    }
    changed_.notify_all();
  }

  // Forgets every batch: the checks in flight end and their records go.
  void drop_all() {
    std::unique_lock lock(mu_);
    for (auto& b : batches_) b->dropped = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return inFlight_ == 0; });
    batches_.clear();
  }

 private:
  struct Batch {
    std::vector<fs::path> files;
    std::size_t claimed = 0;
    std::size_t takenIn = 0;
    bool open = false;
    bool dropped = false;
    std::vector<FileRecord> held;
    BatchTotals totals;
  };

  // The first batch with a file nobody has taken yet.
  Batch* next_batch() {
    for (auto& b : batches_) {
      if (!b->dropped && b->claimed < b->files.size()) return b.get();
    }
    return nullptr;
  }

  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      Batch* batch = nullptr;
      changed_.wait(lock, [&] { return stopping_ || (batch = next_batch()) != nullptr; });
      if (stopping_) return;
      const fs::path& path = batch->files[batch->claimed++];
      ++inFlight_;
      // An archive is unpacked only in its own batch's turn: its members'
      // answers steer the unpacking.
      if (!batch->open && run_.profile.archives && archive_kind_of(display(path)) != ArchiveKind::None) {
        changed_.wait(lock, [&] { return batch->open || batch->dropped; });
      }
      const bool open = batch->open;
      const bool dropped = batch->dropped;
      lock.unlock();
      if (dropped) {
        lock.lock();
      } else if (open) {
        FileOutcome one = check_one_file(path, run_);
        lock.lock();
        batch->totals.add(one);
        ++batch->takenIn;
      } else {
        FileRecord record = check_file_ahead(path, run_);
        lock.lock();
        if (batch->open) {
          lock.unlock();
          FileOutcome one = take_in(record, run_);
          lock.lock();
          batch->totals.add(one);
          ++batch->takenIn;
        } else if (!batch->dropped) {
          batch->held.push_back(std::move(record));
        }
      }
      --inFlight_;
      changed_.notify_all();
    }
  }

  RunContext& run_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Batch>> batches_;
  std::size_t inFlight_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

void check_file_batch(const std::vector<fs::path>& files, RunContext& run, BatchTotals& totals) {
  if (files.empty()) return;
  const std::size_t n = std::min<std::size_t>(files.size(), std::max(run.profile.workers, 1u));
  std::atomic<std::size_t> index{0};
  std::mutex batch_mu;
  BatchTotals batch;
  if (!run.workers) run.workers = std::make_unique<BatchWorkers>();
  run.workers->run(n, [&] {
    const bool lowered = worker_start_hook(run.profile, run.pacing);
    for (std::size_t i = index.fetch_add(1); i < files.size(); i = index.fetch_add(1)) {
      FileOutcome one = check_one_file(files[i], run);
      std::lock_guard lock(batch_mu);
      batch.add(one);
    }
    // A lowered thread is not kept: the next batch's workers start as new
    // threads do, from the run's own priority.
    return !lowered;
  });  // every worker has returned here
  totals.add(batch);
}

void report_batch_progress(RunContext& run, const BatchTotals& totals) {
  if (run.mode == ScanMode::Extensive && platform::clock().monotonic_now() - run.lastIdleSample >= kIdleSampleEvery) {
    take_idle_sample(run);
  }
  Checkpoint checkpoint{std::string(mode_word(run.mode)), run.resumeBase + totals.filesCompleted,
                        totals.bytesStreamed, report_lines(run, totals)};
  if (!run.checkpoints) run.checkpoints = std::make_unique<CheckpointWriter>();
  run.checkpoints->submit(scan_schedule_path(), std::move(checkpoint));
  scan_mode_status_store(status_of(run, totals, running_words(run), true));
}

void finish_checkpoint(RunContext& run) {
  if (run.checkpoints) run.checkpoints->flush();
}

ScanJobStatus run_scan_mode(ScanMode mode, bool resume, bool acknowledged) {
  const std::string word(mode_word(mode));
  static constexpr std::uint8_t kProbe[] = {' '};
  if (!scan_buffer_with_rules("scan-mode-probe", kProbe, 16, 3).ok()) {
    ScanJobStatus s = initial_scan_mode_status();
    s.mode = word;
    s.phase = "finished";
    s.messageCode = "rules_unavailable";
    scan_mode_status_store(s);
    return s;
  }

  RunContext run;
  run.mode = mode;
  run.profile = scan_mode_profile(mode);
  const ScanEnvironment env = lookup_scan_environment(mode);
  const std::vector<ScanTarget> targets = build_scan_targets(mode, env);
  if (mode != ScanMode::Quick && targets.empty()) {
    ScanJobStatus s = not_started_status(mode, "no_drives");
    scan_mode_status_store(s);
    return s;
  }

  if (resume) {
    ScheduleFile file = scan_schedule_load(scan_schedule_path());
    if (file.checkpoint && file.checkpoint->mode == word) {
      run.resumeBase = file.checkpoint->filesCompleted;
      run.carriedLines = std::move(file.checkpoint->reportLines);
    }
  }

  if (mode == ScanMode::Extensive) {
    if (acknowledged) {
      gate_acknowledged_start(run.gate, unix_now_secs());
    } else {
      gate_warning_start(run.gate, kResourceWarningCode, unix_now_secs(), true);
    }
    take_idle_sample(run);
    run.profile = scan_mode_profile(mode, run.gate.state == GateState::Throttled);
  } else {
    run.pacing.bucket.reset(run.profile.periodMs, run.profile.pauseMs);
  }

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (run.profile.timeBudget) deadline = platform::clock().monotonic_now() + *run.profile.timeBudget;

  std::vector<Frame> stack;
  for (const ScanTarget& t : targets) {
    if (is_skipped_folder(t.path)) continue;
    const EntryType type = entry_type(t.path);
    if (type == EntryType::Missing || type == EntryType::Link) continue;
    if (type == EntryType::Folder) {
      stack.push_back({list_folder_sorted(t.path), t.depthLimited, t.maxDepth, 0, 0});
    } else {
      stack.push_back({{t.path}, true, 0, 0, 0});
    }
  }
  // Seeded in target order: the first target is walked first.
  std::reverse(stack.begin(), stack.end());

  BatchTotals totals;
  std::vector<fs::path> batch;
  const std::size_t batch_size = std::max(run.profile.workers, 1u);
  std::uint64_t counted = 0;
  std::uint64_t to_skip = run.resumeBase;
  // Batches checked ahead (may_check_ahead): each is reported when it is
  // taken in, and a stop seen after a report drops the batches behind it,
  // as a stop after a batch ends the walk.
  std::unique_ptr<AheadBatches> ahead;
  auto take_front = [&]() -> bool {
    ahead->finish_front(totals);
    report_batch_progress(run, totals);
    if (scan_mode_stop_requested()) {
      ahead->drop_all();
      return false;
    }
    ahead->open_front();
    return true;
  };
  auto drain = [&]() -> bool {
    while (ahead && ahead->size() != 0) {
      if (!take_front()) return false;
    }
    return true;
  };
  // False when the walk must stop.
  auto run_batch = [&]() -> bool {
    if (may_check_ahead(run)) {
      if (!ahead) ahead = std::make_unique<AheadBatches>(run);
      ahead->submit(std::move(batch));
      batch.clear();
      return ahead->size() <= kBatchesAhead || take_front();
    }
    if (!drain()) {
      batch.clear();
      return false;
    }
    check_file_batch(batch, run, totals);
    report_batch_progress(run, totals);
    batch.clear();
    return true;
  };

  for (;;) {
    if (deadline && platform::clock().monotonic_now() >= *deadline) break;
    if (run.profile.fileLimit && counted >= *run.profile.fileLimit) break;
    if (stack.empty()) break;
    Frame& top = stack.back();
    if (top.next >= top.children.size()) {
      stack.pop_back();
      continue;
    }
    fs::path child = std::move(top.children[top.next++]);
    const EntryType type = entry_type(child);
    if (type == EntryType::Missing || type == EntryType::Link) continue;
    if (type == EntryType::Folder) {
      if (is_skipped_folder(child)) continue;
      const std::uint32_t depth = top.depth == kMaxDepth32 ? kMaxDepth32 : top.depth + 1;
      if (top.depthLimited && depth > top.maxDepth) continue;
      Frame frame{list_folder_sorted(child), top.depthLimited, top.maxDepth, 0, depth};
      stack.push_back(std::move(frame));  // `top` is not used after this
      continue;
    }
    ++counted;
    if (to_skip != 0) {
      --to_skip;
      ++run.resumeSkipped;
    } else {
      batch.push_back(std::move(child));
      if (batch.size() >= batch_size && !run_batch()) break;
    }
    if (scan_mode_stop_requested()) break;
  }
  if (!batch.empty()) (void)run_batch();
  (void)drain();
  ahead.reset();
  finish_checkpoint(run);

  if (mode == ScanMode::Extensive) gate_finish(run.gate);

  Words end;
  if (run.rulesFailed) {
    end = {"failed", "failed"};
  } else if (run.limitReached) {
    end = {"limit_reached", "findings_limit"};
  } else if (scan_mode_stop_requested()) {
    end = {"stopped", "stopped"};
  } else {
    end = {"finished", word + "_finished"};
  }

  if (mode == ScanMode::Extensive && end.phase != "stopped") {
    const fs::path schedule = scan_schedule_path();
    ScheduleFile file = scan_schedule_load(schedule);
    file.checkpoint.reset();
    if (end.phase != "failed") file.lastRunYmd = format_time(platform::clock().wall_now(), "%Y-%m-%d", TimeZone::Local);
    (void)scan_schedule_save(schedule, file);
  }

  ScanJobStatus final_status = status_of(run, totals, std::move(end), false);
  scan_mode_status_store(final_status);
  return final_status;
}

}  // namespace velk::scan_modes
