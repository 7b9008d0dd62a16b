/*
 * Scans one file and returns a verdict: prevention, clean or inconclusive. A scan takes the
 * verdict from the cache if it knows the file's identity; otherwise it reads the file, feeding the
 * same pieces to the digests and the tell scanner, and goes through checks until one decides. The
 * read buffers and the scanner belong to the core and are reused without a lock, so two scans on
 * one core must not overlap. A clean result can also hand its open file and first bytes to the
 * caller as a CleanFile.
 */
#include "vantrel/engine/service_core.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <velk/platform/file_ops.h>

#include "support/files.h"
#include "vantrel/engine/binary_inspector.h"
#include "vantrel/engine/household.h"
#include "velk/base/bytes.h"
#include "velk/base/hex.h"
#include "velk/base/strings.h"

namespace velk::engine {

namespace {

// Pieces in which a read buffer is fed to the digest and the automaton, so
// that both passes find the bytes still in the CPU cache.
constexpr std::size_t kPiece = 256 * 1024;
constexpr std::string_view kNoAccess = "Couldn't check: no access";

void bump(std::uint64_t& c) {
  if (c != std::numeric_limits<std::uint64_t>::max()) ++c;
}

// The scanned file, opened once without waiting (a FIFO never holds up a
// scan) and read at offsets.
class Fd {
 public:
  explicit Fd(const std::filesystem::path& p) {
    platform::OpenedFile f = platform::open_for_read(p, platform::ReadWait::NoWait);
    fd_ = std::move(f.fd);
    error_ = f.error;
  }
  bool ok() const { return fd_.valid(); }
  platform::UniqueFd release() { return std::move(fd_); }
  int get() const { return fd_.get(); }
  // The last failure; empty when a read ended early at the end of the file.
  const std::error_code& error() const { return error_; }
  // Reads exactly `len` bytes at `off`; false (with the error, empty for a
  // short file) otherwise.
  bool read_exact(std::uint8_t* out, std::uint64_t len, std::uint64_t off) {
    std::uint64_t got = 0;
    while (got < len) {
      const auto n = platform::read_at(
          fd_.get(), std::span<std::uint8_t>(out + got, static_cast<std::size_t>(len - got)), off + got, error_);
      if (n < 0) return false;
      if (n == 0) {
        // An empty error is how error_text() tells a file that ended early from a failed read.
        error_.clear();
        return false;
      }
      got += static_cast<std::uint64_t>(n);
    }
    return true;
  }
  // True when nothing follows `off`.
  bool at_end(std::uint64_t off) {
    std::uint8_t b = 0;
    std::error_code ec;
    return platform::read_at(fd_.get(), std::span<std::uint8_t>(&b, 1), off, ec) == 0;
  }

 private:
  platform::UniqueFd fd_;
  std::error_code error_;
};

std::string error_text(const std::error_code& e) {
  if (!e) return "failed to fill whole buffer";
  return e.message();
}

void report_no_access(const std::filesystem::path& path, const std::string& why) {
  const std::string line = "velk scan: " + std::string(kNoAccess) + ": " + path.string() + ": " + why + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Raises s to x and doesn't lower it; the negated test also replaces a NaN in s.
void raise_to(float& s, float x) {
  if (!(s > x)) s = x;
}

}  // namespace

struct ScanScratch {
  explicit ScanScratch(const TellStore& store) : scanner(store), index(store.index()) {}
  std::vector<std::uint8_t> window;
  std::vector<std::uint8_t> prefix;
  TellStore::Scanner scanner;
  // Kept to notice that the store was rebuilt: while the old index is held, a new one can't reuse
  // its address, so comparing pointers is enough.
  std::shared_ptr<const TellIndex> index;
};

// Block is looked up before allow, so a digest on both lists is prevented. The digest is lowered
// first, so the lists must hold lower-case hex to match. No entry gives nullopt and the scan goes
// on.
std::optional<ScanOutcome> policy_lookup(const PolicyLists& policy, std::string_view sha256_hex) {
  const std::string lower = velk::to_lower_ascii(sha256_hex);
  if (policy.block.contains(lower)) return ScanOutcome(ScanPrevention{"policy blocklist", {"sha256:" + lower}, 1.0f});
  if (policy.allow.contains(lower)) return ScanOutcome(ScanClean{});
  return std::nullopt;
}

ServiceCore::ServiceCore()
    : behaviourRules(builtin_behavior_rules()),
      mode(kServiceCoreMode),
      statement(kServiceCoreStatement),
      cache(kVerdictCacheCapacity) {}

ServiceCore::~ServiceCore() = default;

std::unique_ptr<ServiceCore> open_service_core(OwnedIndicators owned) {
  auto core = std::make_unique<ServiceCore>();
  const auto eicar = self_test_string();
  hash_ladder_insert(core->ladder, sha256(eicar));
  // The ladder compares digests, so the same string with a trailing newline needs its own entry.
  hash_ladder_insert(core->ladder, sha256(std::string(eicar) + "\n"));
  core->ownedIndicators = std::move(owned);
  return core;
}

namespace {

class Scan {
 public:
  Scan(ServiceCore& core, const std::filesystem::path& path) : core_(core), path_(path) {
    // A scratch made for an older index would look for the old needles, so it is replaced once the
    // core's tells have been rebuilt.
    if (!core.scratch || core.scratch->index != core.tells.index()) core.scratch = std::make_unique<ScanScratch>(core.tells);
    scratch_ = core.scratch.get();
  }

  ScanOutcome run();
  // The file's first min(size, kPrefixBytes) bytes, once the scan has read
  // them; valid while the core's scratch buffers are not reused.
  std::optional<std::span<const std::uint8_t>> prefix_read() const {
    if (!prefix_ready_) return std::nullopt;
    return prefix_;
  }
  // The size the scan went by, and the file it opened (closed when taken).
  std::uint64_t size() const { return size_; }
  platform::UniqueFd take_file() { return fd_ ? fd_->release() : platform::UniqueFd{}; }

 private:
  ScanOutcome record(ScanOutcome o) {
    bump(core_.scans);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ScanPrevention>) bump(core_.preventions);
          if constexpr (std::is_same_v<T, ScanClean>) bump(core_.cleans);
          if constexpr (std::is_same_v<T, ScanInconclusive>) bump(core_.inconclusives);
        },
        o);
    return o;
  }
  // Counts the outcome and offers it to the cache; record() alone just counts it, as for cache
  // hits and files that couldn't be read.
  ScanOutcome finish(ScanOutcome o) {
    record(o);
    store(o);
    return o;
  }
  void store(const ScanOutcome& o);
  bool window_scan(Fd& fd, std::optional<ScanOutcome>& result);
  void feed(std::span<const std::uint8_t> piece, std::uint64_t window_offset);

  ServiceCore& core_;
  // A reference, so the caller's path must outlive the Scan.
  const std::filesystem::path& path_;
  ScanScratch* scratch_;
  FileFacts facts_;
  FileIdentity identity_;
  std::uint64_t size_ = 0;
  std::uint64_t prefix_len_ = 0;
  // Whole-file digest, streamed while the file is read.
  Sha256 whole_;
  // Bytes before this offset are already in whole_; windows overlap, and this keeps the shared
  // bytes from being hashed twice.
  std::uint64_t hashed_upto_ = 0;
  std::optional<std::string> whole_hex_;
  Sha256 prefix_hash_;
  std::optional<Digest32> prefix_digest_;
  std::span<const std::uint8_t> prefix_;
  // Tell report over the prefix, taken while the first window was read.
  std::optional<EngineScanReport> prefix_tells_;
  bool prefix_eicar_checked_ = false;
  bool prefix_ready_ = false;
  std::optional<Fd> fd_;
};

void Scan::store(const ScanOutcome& o) {
  // An inconclusive outcome isn't cached, so the next scan examines the file again.
  if (std::holds_alternative<ScanInconclusive>(o)) return;
  const FileFacts now = file_facts(path_);
  if (!now.readable) return;
  const FileIdentity id = identity_from(path_, now);
  // The digest gathered while reading goes with the verdict only if the file's identity is the
  // same as before the scan; otherwise the file may have changed and the digest may not describe
  // it.
  if (whole_hex_ && id == identity_) {
    core_.cache.store_known(id, *whole_hex_, o);
  } else {
    core_.cache.store(path_, o);
  }
}

// Feeds one piece of the current buffer (at `window_offset` within it) to the
// whole-file digest and the tell automaton.
void Scan::feed(std::span<const std::uint8_t> piece, std::uint64_t window_offset) {
  const std::uint64_t early_end = kInjectionScanLimit;
  if (window_offset < early_end) {
    // The flag marks bytes before the limit, counted from the start of the buffer and not of the
    // file. A piece that straddles the limit is split: one starting 10 bytes before it gives 10
    // bytes flagged and the rest unflagged.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), early_end - window_offset));
    scratch_->scanner.feed(piece.first(n), true);
    scratch_->scanner.feed(piece.subspan(n), false);
  } else {
    scratch_->scanner.feed(piece, false);
  }
}

// False means a read failed and run() must start over with the prefix. True with a result means a
// window decided; true without one means the end was reached and nothing was found. Windows
// overlap because the scanner is reset for each: a needle cut by the end of one window lies whole
// in the next if it is no longer than the overlap.
bool Scan::window_scan(Fd& fd, std::optional<ScanOutcome>& result) {
  auto& buf = scratch_->window;
  if (buf.size() < kWindowBytes) buf.resize(kWindowBytes);
  std::uint64_t start = 0;
  bool first = true;
  bool image = false;  // from the file's start: later windows are judged as that file
  for (;;) {
    const std::uint64_t len = std::min<std::uint64_t>(kWindowBytes, size_ - start);
    const std::span<const std::uint8_t> window(buf.data(), static_cast<std::size_t>(len));
    scratch_->scanner.reset();
    for (std::uint64_t off = 0; off < len; off += kPiece) {
      const std::uint64_t n = std::min<std::uint64_t>(kPiece, len - off);
      // Each piece is read just before its passes, so they find it in cache.
      if (!fd.read_exact(buf.data() + off, n, start + off)) return false;
      const auto piece = window.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(n));
      // Hashes the part of the piece not hashed before. With hashed_upto_ at 1000 and a piece
      // covering 900 to 1200, the first 100 bytes are skipped and the mark moves to 1200.
      if (start + off + n > hashed_upto_ && start + off <= hashed_upto_) {
        whole_.update(piece.subspan(static_cast<std::size_t>(hashed_upto_ - start - off)));
        hashed_upto_ = start + off + n;
      }
      if (first && off < kPrefixBytes) prefix_hash_.update(piece.first(static_cast<std::size_t>(std::min<std::uint64_t>(n, kPrefixBytes - off))));
      feed(piece, off);
      // Taken at the moment the scanner has seen exactly the prefix, which needs kPrefixBytes to
      // fall on the end of a piece; otherwise prefix_tells_ stays empty and run() passes over step
      // 8.
      if (first && off + n == kPrefixBytes) {
        prefix_tells_ = scratch_->scanner.report(window.first(kPrefixBytes), false);
      }
    }
    if (first) {
      prefix_digest_ = prefix_hash_.finish();
      image = is_executable_image(window);
    }
    if (is_eicar(window)) {
      result = ScanPrevention{"deterministic rules prevention", {"hit:eicar-test"}, 1.0f};
      return true;
    }
    if (auto d = tell_decision(scratch_->scanner.report(window, false, image))) {
      result = std::move(*d);
      return true;
    }
    const bool last = start + len >= size_;
    std::uint64_t next = start;
    if (!last) {
      // With a window of 8 and an overlap of 2, windows start at 0, 6, 12. The minimum step of 1
      // keeps the loop moving, and the saturating add keeps start from wrapping to a small offset.
      const std::uint64_t step = std::max<std::uint64_t>(len - kWindowOverlap, 1);
      next = bin::sat_add(start, step);
    }
    if (last || next >= size_) {
      // A file that grew after its size was read gets no whole-file digest, since the hashed bytes
      // would be just its beginning.
      if (hashed_upto_ == size_ && fd.at_end(size_)) whole_hex_ = velk::to_hex(whole_.finish());
      if (first) {
        prefix_ = window.first(static_cast<std::size_t>(prefix_len_));
      }
      return true;
    }
    if (first) {
      // The prefix outlives the first window.
      scratch_->prefix.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(kPrefixBytes));
      prefix_ = std::span<const std::uint8_t>(scratch_->prefix.data(), static_cast<std::size_t>(prefix_len_));
    }
    first = false;
    start = next;
  }
}

ScanOutcome Scan::run() {
  // 1-3. One metadata read serves the cache identity, the existence check and
  // the size.
  facts_ = file_facts(path_);
  if (!facts_.readable) return record(inconclusive_outcome("path does not exist"));
  identity_ = identity_from(path_, facts_);
  // A hit returns before fd_ and the prefix are set, which is how the service_scan() that fills a
  // CleanFile learns that the file wasn't read.
  if (auto hit = core_.cache.lookup(identity_)) return record(std::move(*hit));
  size_ = facts_.size;
  prefix_len_ = std::min<std::uint64_t>(size_, kPrefixBytes);

  Fd& fd = fd_.emplace(path_);
  // 4. Window scan of large files.
  bool window_ok = false;
  if (size_ > kPrefixBytes && fd.ok()) {
    platform::advise_sequential(fd.get());
    std::optional<ScanOutcome> found;
    window_ok = window_scan(fd, found);
    if (found) return finish(std::move(*found));
    if (window_ok) prefix_eicar_checked_ = true;  // the first window holds the whole prefix
  }
  // Small files arrive here too, with nothing to undo. After a failed window pass the digests hold
  // part of the file, and the prefix step would add the same bytes again if they weren't started
  // afresh.
  if (!window_ok) {
    // A failed window pass leaves nothing shared behind.
    whole_hex_.reset();
    prefix_tells_.reset();
    prefix_digest_.reset();
    prefix_eicar_checked_ = false;
    whole_ = Sha256();
    prefix_hash_ = Sha256();
    hashed_upto_ = 0;
  }

  // 5. Prefix.
  if (!prefix_digest_) {
    if (!fd.ok()) {
      report_no_access(path_, error_text(fd.error()));
      return record(inconclusive_outcome(std::string(kNoAccess)));
    }
    auto& buf = scratch_->prefix;
    if (buf.size() < prefix_len_) buf.resize(static_cast<std::size_t>(prefix_len_));
    prefix_ = std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(prefix_len_));
    scratch_->scanner.reset();
    const bool whole_file = size_ <= kPrefixBytes;
    for (std::uint64_t off = 0; off < prefix_len_; off += kPiece) {
      const auto piece = prefix_.subspan(static_cast<std::size_t>(off),
                                         static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, prefix_len_ - off)));
      // Read just before its passes, as in the window scan.
      if (!fd.read_exact(buf.data() + off, piece.size(), off)) {
        report_no_access(path_, error_text(fd.error()));
        return record(inconclusive_outcome(std::string(kNoAccess)));
      }
      prefix_hash_.update(piece);
      feed(piece, off);
    }
    prefix_digest_ = prefix_hash_.finish();
    prefix_tells_ = scratch_->scanner.report(prefix_, false);
    if (whole_file && fd.at_end(prefix_len_)) whole_hex_ = velk::to_hex(*prefix_digest_);
  }

  prefix_ready_ = true;

  // 6. Known-bad digest of the prefix.
  if (auto hit = hash_ladder_check(core_.ladder, *prefix_digest_)) return finish(std::move(*hit));
  // 7. Self-test string.
  if (!prefix_eicar_checked_ && is_eicar(prefix_))
    return finish(ScanPrevention{"deterministic rules prevention", {"hit:eicar-test"}, 1.0f});
  // 8. Tells and definition rules.
  if (prefix_tells_) {
    if (auto d = tell_decision(*prefix_tells_)) return finish(std::move(*d));
  }
  // 9. Household rules, on the bytes already read where they cover the file.
  HouseholdReport report = household_report_start(path_);
  if (household_check_facts(report, facts_)) {
    // Without a whole-file digest, as for a large file after a failed window pass or one that
    // grew, the report is replaced by one made from the path.
    if (whole_hex_) {
      household_content_rules(report, *whole_hex_, prefix_, size_, core_.ownedIndicators);
    } else {
      report = household_rules_scan(path_, core_.ownedIndicators);
    }
  }
  // 10. Digest policy.
  if (report.sha256.size() == 64) {
    if (auto d = policy_lookup(core_.policy, report.sha256)) return finish(std::move(*d));
  }
  // 11. Household score.
  float s = static_cast<float>(report.score) / 100.0f;
  // A block status prevents at a low score too: a score of 30 gives s = 0.3 and is reported as
  // 0.8.
  if (report.score >= 80 || report.status == "block") {
    std::vector<std::string> rules{"rules:" + report.status};
    for (const auto& h : report.hits) rules.push_back("hit:" + h.id);
    return finish(ScanPrevention{"deterministic rules prevention", std::move(rules), std::max(s, 0.8f)});
  }
  // 12. Binary inspection.
  std::vector<std::string> evidence;
  if (const auto info = inspect_binary(prefix_)) {
    if (!info->valid) {
      return record(inconclusive_outcome("pe/elf structural invalid: " + velk::join(info->errors, ",")));
    }
    for (const auto& sec : info->sections) {
      // A household score of 30 with such a section makes s 0.88; the 0.7 for a large overlay then
      // leaves it there.
      if (entropy_counts(*info, sec) && sec.entropy >= 7.2 && sec.rawSize > 4096) {
        evidence.push_back("high-entropy section " + sec.name + " ent=" + bin::two_decimals(sec.entropy));
        raise_to(s, 0.88f);
      }
    }
    if (info->overlay > 262144) {
      evidence.push_back("large overlay " + std::to_string(info->overlay) + " bytes");
      raise_to(s, 0.7f);
    }
    // Imports don't change s, but as evidence they keep the file from being judged clean.
    for (const auto& lib : info->networkLibraries) evidence.push_back("import:" + lib);
  }
  // 13. Behaviour rules.
  ScanOutcome behaviour = evaluate_behavior_rules(core_.behaviourRules, core_.observation);
  if (auto* p = std::get_if<ScanPrevention>(&behaviour)) {
    std::vector<std::string> rules = evidence;
    rules.insert(rules.end(), p->rules.begin(), p->rules.end());
    const float b = p->score;
    // If one score is NaN the other is used, since std::max with a NaN depends on the order of its
    // arguments.
    const float score = std::isnan(b) ? s : (std::isnan(s) ? b : std::max(s, b));
    return finish(ScanPrevention{p->reason, std::move(rules), score});
  }
  if (auto* i = std::get_if<ScanInconclusive>(&behaviour)) evidence.push_back(i->message);
  // 14. Bands.
  const auto middle = [&] {
    return inconclusive_outcome("inconclusive score=" + bin::two_decimals(s) + "; evidence=" + velk::join(evidence, ";"));
  };
  if (s >= core_.preventionLimit) {
    return finish(ScanPrevention{"structural/heuristic prevention", std::move(evidence), s});
  }
  if (s >= core_.inconclusiveLimit) return finish(middle());
  if (!evidence.empty() || report.status == "watch") return finish(middle());
  if (report.status == "error" || report.status == "skipped") return finish(inconclusive_outcome("inspector: " + report.status));
  return finish(ScanClean{});
}

}  // namespace

ScanOutcome service_scan(ServiceCore& core, const std::filesystem::path& path) {
  Scan scan(core, path);
  return scan.run();
}

std::optional<CleanFile> CleanFile::open(const std::filesystem::path& path) {
  platform::OpenedFile f = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (!f.ok()) return std::nullopt;
  platform::FileInfo info;
  if (platform::stat_fd(f.fd.get(), info)) return std::nullopt;
  std::vector<std::uint8_t> start(static_cast<std::size_t>(std::min<std::uint64_t>(info.size, kPrefixBytes)));
  std::error_code ec;
  const auto got = velk::read_full_at(f.fd.get(), start, 0, ec);
  if (got < 0) return std::nullopt;
  // The file may have shrunk since its size was taken; keep the bytes that were read.
  start.resize(static_cast<std::size_t>(got));
  const std::uint64_t size = std::max<std::uint64_t>(info.size, start.size());
  return CleanFile(std::move(start), size, std::move(f.fd));
}

bool CleanFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!fd_.valid() || out.size() > kPrefixBytes) return false;
  std::error_code ec;
  return velk::read_full_at(fd_.get(), out, offset, ec) == static_cast<std::ptrdiff_t>(out.size());
}

// Sets clean only for a clean outcome and leaves the caller's value alone otherwise. It can end up
// empty even then, if the file can't be reopened after a cache hit.
ScanOutcome service_scan(ServiceCore& core, const std::filesystem::path& path, std::optional<CleanFile>& clean) {
  Scan scan(core, path);
  ScanOutcome outcome = scan.run();
  if (!std::holds_alternative<ScanClean>(outcome)) return outcome;
  platform::UniqueFd fd = scan.take_file();
  if (const auto prefix = scan.prefix_read(); prefix && fd.valid()) {
    // The prefix is copied because it lies in the scratch buffers, which later scans overwrite.
    // The descriptor is the one that was scanned, so the caller goes on with that same file.
    clean.emplace(std::vector<std::uint8_t>(prefix->begin(), prefix->end()), scan.size(), std::move(fd));
  } else {
    // A verdict from the cache: the file was not read for it.
    clean = CleanFile::open(path);
  }
  return outcome;
}

namespace {
std::atomic<std::uint64_t>& verdicts_epoch() {
  static std::atomic<std::uint64_t> epoch{0};
  return epoch;
}
}  // namespace

// Rebuilds the cache in place, so no scan may be using it meanwhile. The epoch is raised last and
// is shared by the cores of the process: a changed number says that some core's verdicts were
// dropped, not which one's.
void forget_cached_verdicts(ServiceCore& core) {
  std::destroy_at(&core.cache);
  std::construct_at(&core.cache, kVerdictCacheCapacity);
  verdicts_epoch().fetch_add(1);
}

std::uint64_t cached_verdicts_epoch() { return verdicts_epoch().load(); }

}  // namespace velk::engine
