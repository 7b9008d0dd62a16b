/*
 * Flattens the variant outcomes of three scanners into answer records, where mayExecute starts
 * false and is raised only on the allow branch. The memory scan is the one that touches shared
 * state: it scans first, then locks the bridge to count the result and log a block. The PE scan
 * loads the file through FileImage and, when the first result is not a full report, goes through
 * pe_structural_summary for the header flags. The script audit builds its rule store for the call
 * and records nothing in the bridge.
 */
#include "bridge/protection_bridge/verdict_scans.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <variant>

#include "bridge/protection_bridge/bridge_scan.h"
#include "bridge/protection_bridge/bridge_state.h"
#include "formats/pe_image.h"
#include "protection/realtime/memory_guard/memory_guard.h"
#include "protection/realtime/script_stream/script_stream.h"
#include "support/files.h"
#include "support/hash.h"
#include "vantrel/engine/tells.h"
#include "velk/platform/file_mapping.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/process_identity.h"
#include "velk/base/paths.h"

namespace velk::bridge {
namespace {

namespace fs = std::filesystem;

// Fills the command line of a memory block's AMTSO record, which concerns a process and not a
// launched command.
constexpr std::string_view kMemoryCommandLine = "memory_guard";

// What the memory guard's outcome means for the bridge.
MemoryScanAnswer memory_answer(std::uint32_t pid, const realtime::MemoryGuardOutcome& outcome) {
  MemoryScanAnswer a;
  a.pid = pid;
  // Holds for findings and unknowns; a clean outcome replaces it with the method it reports
  // itself.
  a.backend = std::string(realtime::kMemoryGuardMethod);
  if (const auto* c = std::get_if<realtime::MemoryGuardClean>(&outcome)) {
    a.verdict = std::string(kVerdictAllow);
    a.reason = "no unbacked RWX";
    a.mayExecute = true;
    a.regionsScanned = c->regionsScanned;
    a.backend = c->method;
  } else if (const auto* f = std::get_if<realtime::MemoryGuardFinding>(&outcome)) {
    a.verdict = std::string(kVerdictBlock);
    a.reason = f->kind;
    a.score = f->score;
    a.evidence = f->details;
  } else {
    // Relies on this being the one alternative left. A further alternative in the variant would
    // make std::get throw here.
    const auto& u = std::get<realtime::MemoryGuardUnknown>(outcome);
    a.verdict = std::string(kVerdictUnknown);
    a.reason = u.text;
    a.evidence = {u.text};
  }
  return a;
}

// The file's bytes: read whole up to the limit, mapped above it.
class FileImage {
 public:
  static Result<FileImage> open(const fs::path& path, std::uint64_t size) {
    FileImage img;
    // A file of exactly 4194304 bytes is still read; one byte more and it is mapped.
    if (size > kPeReadWholeLimit) {
      auto mapped = platform::file_mapping().map_read_only(path);
      if (!mapped) return err(mapped.error());
      img.mapped_ = std::move(*mapped);
      return img;
    }
    platform::OpenedFile f = platform::open_regular_for_read(path);
    if (!f.ok()) return err(f.error.message());
    img.owned_.resize(static_cast<std::size_t>(size));
    std::error_code ec;
    const std::ptrdiff_t n = read_full_at(f.fd.get(), img.owned_, 0, ec);
    if (n < 0) return err(ec.message());
    // Cuts the buffer to what was really read, so a file that shrank after its size was taken
    // leaves no tail of zeros to be scanned.
    img.owned_.resize(static_cast<std::size_t>(n));
    return img;
  }
  // The view borrows from this object, which must outlive it.
  bin::Bytes bytes() const { return mapped_ ? mapped_->bytes() : bin::Bytes(owned_); }

 private:
  std::unique_ptr<platform::MappedFile> mapped_;
  std::vector<std::uint8_t> owned_;
};

}  // namespace

ScriptAuditCapability script_audit_capability() {
  return ScriptAuditCapability{
      .statement = "Windows: AMSI / ETW script-block hooks honest-absent without privilege. Deobfuscated buffer + "
                   "YARA fileless patterns still evaluate.",
      .platform = "windows",
      .backend = "deobfuscate+yara-memory",
      .liveAmsiHook = false};
}

Result<MemoryScanAnswer> scan_memory_pid(std::uint32_t pid) {
  const realtime::MemoryGuardOutcome outcome = realtime::memory_guard_scan(pid);  // outside the bridge lock
  MemoryScanAnswer answer = memory_answer(pid, outcome);

  auto access = lock_bridge();
  // If the lock fails, the finished verdict is dropped: the caller gets the error and nothing is
  // counted.
  if (!access) return err(access.error());
  BridgeState& s = **access;
  if (answer.verdict == kVerdictBlock) {
    engine::AmtsoRecord r;
    r.timestamp = engine::utc_timestamp_now();
    r.test_run_id = s.amtso->test_run_id();
    // Hashes a label, not the memory's content: pid 42 with reason "x" hashes "mem:42:x", so the
    // same pid and reason give the same value.
    r.threat_hash = sha256_hex("mem:" + std::to_string(pid) + ":" + answer.reason);
    r.pid = platform::process_identity().pid();
    r.ppid = 0;
    // The scanned process is named here, as "pid:42"; the pid field above is filled from
    // process_identity() instead.
    r.path = "pid:" + std::to_string(pid);
    r.cmdline = std::string(kMemoryCommandLine);
    r.evaluation_latency_ms = 0.0;
    r.blocked = true;
    r.detection_stage = engine::DetectionStage::BehaviorLineage;
    // Nothing is moved to the vault for a memory block.
    r.quarantine_status = engine::QuarantineState::Logged;
    s.amtso->log_event(std::move(r));
    saturating_increment(s.counters.blocks);
  } else if (answer.verdict == kVerdictUnknown) {
    saturating_increment(s.counters.unknowns);
  }
  // Counts allow verdicts as well, which have no counter of their own here.
  saturating_increment(s.counters.scans);
  return answer;
}

PeStructuralReport pe_structural_summary(bin::Bytes bytes) {
  PeScanResult again = scan_pe(bytes);
  // A full report is passed on unchanged; the rest of the function builds a substitute for the
  // other two outcomes.
  if (auto* full = std::get_if<PeStructuralReport>(&again)) return std::move(*full);
  PeStructuralReport r;
  r.isValidPe = false;
  const bool inconclusive = std::holds_alternative<StructuralInconclusive>(again);
  if (const auto* t = std::get_if<StructuralThreat>(&again)) {
    r.score = t->score;
    r.indicators = t->indicators;
    // For a threat, the length and the "MZ" mark are enough. The size test has to come first, as
    // it guards the two index reads.
    r.isValidPe = bytes.size() >= 64 && bytes[0] == 'M' && bytes[1] == 'Z';
  } else {
    r.indicators = {std::get<StructuralInconclusive>(again).message};
  }
  const pe::ParseResult parsed = pe::parse(bytes);
  if (const auto* image = std::get_if<pe::Image>(&parsed)) {
    // An inconclusive scan counts as a valid PE only if the parser accepts the bytes; a threat
    // keeps the answer from its "MZ" test.
    if (inconclusive) r.isValidPe = true;
    pe_tls_and_entropy_checks(r, *image, bytes);
  }
  // Set after the checks above, so both flags are false in a substitute report whatever the checks
  // wrote.
  r.isPacked = false;
  r.hasAuthenticode = false;
  return r;
}

Result<PeScanAnswer> scan_pe_path(const std::string& path) {
  std::uintmax_t size = 0;
  if (auto ec = platform::file_size(utf8_path(path), size)) return err(ec.message());
  auto image = FileImage::open(utf8_path(path), size);
  if (!image) return err(image.error());
  // Borrowed from `image`, which has to stay alive and unmoved until the last scan below.
  const bin::Bytes bytes = image->bytes();

  PeScanAnswer a;
  a.path = path;
  a.statement = std::string(kPeScanStatement);
  const PeScanResult result = scan_pe(bytes);
  // Leaves score and evidence out because their source differs by branch: the first scan for allow
  // and block, the summary for unknown.
  const auto take_flags = [&a](const PeStructuralReport& r) {
    a.isValidPe = r.isValidPe;
    a.isPacked = r.isPacked;
    a.hasAuthenticode = r.hasAuthenticode;
    a.entropy = r.entropy;
    a.overlayBytes = r.overlayBytes;
    a.tlsDirectory = r.tlsDirectory;
    a.missingAslr = r.missingAslr;
    a.missingNx = r.missingNx;
  };
  if (const auto* full = std::get_if<PeStructuralReport>(&result)) {
    a.verdict = std::string(kVerdictAllow);
    a.reason = "pe structural allow";
    a.score = full->score;
    a.evidence = full->indicators;
    a.mayExecute = true;
    take_flags(*full);
  } else if (const auto* t = std::get_if<StructuralThreat>(&result)) {
    a.verdict = std::string(kVerdictBlock);
    a.reason = t->reason;
    a.score = t->score;
    a.evidence = t->indicators;
    // Only the flags are used from this summary; the threat's own score and indicators stay.
    take_flags(pe_structural_summary(bytes));
  } else {
    const PeStructuralReport summary = pe_structural_summary(bytes);
    a.verdict = std::string(kVerdictUnknown);
    a.reason = std::get<StructuralInconclusive>(result).message;
    a.score = summary.score;
    a.evidence = summary.indicators;
    take_flags(summary);
  }
  return a;
}

ScriptAuditAnswer audit_script_buffer(std::string_view buffer) {
  const ScriptAuditCapability cap = script_audit_capability();
  const engine::TellStore tells(engine::builtin_tell_rules());
  const ScanOutcome outcome = realtime::fileless_audit(tells, bin::as_bytes(buffer));
  ScriptAuditAnswer a;
  if (const auto* p = std::get_if<ScanPrevention>(&outcome)) {
    a.verdict = std::string(kVerdictBlock);
    a.reason = p->reason;
    a.score = p->score;
    a.evidence = p->rules;
  } else if (const auto* i = std::get_if<ScanInconclusive>(&outcome)) {
    a.verdict = std::string(kVerdictUnknown);
    a.reason = i->message;
    a.evidence = {i->message};
  } else {
    a.verdict = std::string(kVerdictAllow);
    a.reason = "no fileless pattern";
    a.mayExecute = true;
  }
  // Set for each verdict, so an allow also carries the limits of the audit.
  a.liveAmsiHook = cap.liveAmsiHook;
  a.statement = cap.statement;
  return a;
}

}  // namespace velk::bridge
