/*
 * Produces advice and verdicts that can hold an action back but start none themselves. Text advice
 * and proposed responses are settled by fixed word lists and flags, with side effects checked
 * against a taint policy. For a file, the code finds where the executable's own body ends,
 * measures the byte entropy up to there, turns it into a statistical word, and then arbitrates
 * that word against the verdict of the bridge scan.
 */
#include "bridge/protection_bridge/advisory_rails.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

#include "bridge/protection_bridge/bridge_scan.h"
#include "formats/elf_image.h"
#include "formats/pe_image.h"
#include "support/files.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/file_ops.h"

namespace velk::bridge {
namespace {

constexpr std::string_view kUntrustedEvidence = "security evidence / untrusted text";
constexpr std::string_view kDefaultSource = "untrusted model/device context";
constexpr std::size_t kSummaryChars = 240;
constexpr std::size_t kEntropyReadBytes = 65536;

// Everything except ProcessSpawn is named DiskWrite, so FreeFormCommand has to be dealt with
// before this is called, as authorise_side_effect does.
std::string_view kind_name(SideEffectKind k) { return k == SideEffectKind::ProcessSpawn ? "ProcessSpawn" : "DiskWrite"; }

// Plain substring search that respects case, so callers pass lower-cased text. "unblocked" also
// matches "block".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [text](std::string_view w) { return text.find(w) != text.npos; });
}

// Finds where the furthest section's raw data ends, so data appended after it stays out of the
// measurement. A section at 0x400 with 0x200 bytes in a 5000-byte file gives 1536.
std::uint64_t pe_body(const std::vector<pe::Section>& sections, std::uint64_t file_length) {
  std::uint64_t end = sections.empty() ? file_length : 0;
  for (const pe::Section& s : sections) {
    // Widening to 64 bits before adding keeps a large offset plus size from wrapping to a small
    // end; the next line then saturates it.
    const std::uint64_t e = std::uint64_t{s.pointer_to_raw_data} + s.size_of_raw_data;
    end = std::max(end, std::min<std::uint64_t>(e, 0xFFFFFFFFull));
  }
  end = std::min(end, file_length);
  end = std::max<std::uint64_t>(end, 64);
  // The second cap is needed because the floor of 64 can exceed a tiny file: for 40 bytes the
  // floor gives 64 and this brings it back to 40.
  return std::min(end, file_length);
}

// Accepts the PE32 (0x10b) and PE32+ (0x20b) magics; a header without the field fails.
bool pe_optional_magic(const pe::Headers& h) {
  return h.optional_magic && (*h.optional_magic == 0x10b || *h.optional_magic == 0x20b);
}

}  // namespace

std::optional<SideEffectDenial> authorise_side_effect(const AdvisoryContext& context, SideEffectKind kind) {
  // Tested before the taint flag, so a free-form command is refused even from an untainted
  // context.
  if (kind == SideEffectKind::FreeFormCommand)
    return SideEffectDenial{.kind = kind, .text = "FreeFormCommandNeverAuthorised: LM output must not execute commands"};
  if (context.tainted) {
    return SideEffectDenial{.kind = kind,
                            .text = "TaintedContextBlocks" + std::string(kind_name(kind)) + ": " +
                                    context.sourceLabel.value_or(std::string(kDefaultSource))};
  }
  return std::nullopt;
}

// The context is always marked tainted, so both policy checks come back as denials. The evidence
// only selects canned review lines and is quoted in the summary; it cannot change the flags.
AdviceAnswer constrained_ai_advise(const std::string& session_id, std::string_view evidence_summary) {
  const AdvisoryContext context{
      .sessionId = session_id, .sourceLabel = std::string(kUntrustedEvidence), .tainted = true};
  AdviceAnswer a;
  a.sessionId = session_id;
  a.tainted = true;
  a.freeFormDenied = authorise_side_effect(context, SideEffectKind::FreeFormCommand).has_value();
  a.sideEffectsDenied = authorise_side_effect(context, SideEffectKind::DiskWrite).has_value();
  const std::string lower = to_lower_ascii(evidence_summary);
  // The two word groups are independent: "unknown file blocked" yields both lines. The general
  // line appears only when neither group matched.
  if (contains_any(lower, {"block", "malicious", "eicar"}))
    a.recommendedReview.emplace_back("Review path in Threat Detection; quarantine only after ConfirmModal.");
  if (contains_any(lower, {"unknown", "incomplete"}))
    a.recommendedReview.emplace_back("Do not claim clean \u2014 incomplete/Unknown coverage.");
  if (a.recommendedReview.empty()) a.recommendedReview.emplace_back("No automatic remediation; engineer review only.");
  // Quotes the original text, not the lower-cased copy, and cuts by code points so that a
  // multi-byte character is not split.
  a.summary = "Constrained local advice (no remote LM): " + std::string(first_code_points(evidence_summary, kSummaryChars));
  a.mayAutoRemediate = false;
  a.statement = "P4: schema-constrained local advice only \u2014 FreeFormCommand always denied; no auto-remediate.";
  return a;
}

GovernedResponseAnswer governed_response_propose(std::string_view action_id, bool consent) {
  static constexpr std::array<std::string_view, 4> kAllowList = {"quarantine_blocked_path", "purge_quarantine_item",
                                                                 "trigger_snapshot_trap", "none"};
  GovernedResponseAnswer a;
  a.actionId = std::string(trim_white_space(action_id));
  // Membership is tested first, so consent cannot let an unlisted action through. The match is
  // exact after trimming: " none " passes, "None" is refused.
  if (std::find(kAllowList.begin(), kAllowList.end(), a.actionId) == kAllowList.end()) {
    a.allowed = false;
    a.requiresConsent = true;
    a.detail = "action_id not on P5 allowlist \u2014 refused";
  } else if (a.actionId == "none") {
    a.allowed = true;
    a.requiresConsent = false;
    a.detail = "no-op accepted";
  } else if (consent) {
    a.allowed = true;
    a.requiresConsent = true;
    a.detail = "Consent recorded: the action may proceed only through its own command, confirmed again in "
               "ConfirmModal; nothing was started here.";
  } else {
    a.allowed = false;
    a.requiresConsent = true;
    a.detail = "ConfirmModal consent=false \u2014 mutation refused";
  }
  return a;
}

// The first two bytes choose the format: data starting with "MZ" is treated as PE and is not tried
// as ELF afterwards. Whatever cannot be parsed counts with its full length, so a malformed file is
// still measured whole.
std::uint64_t dual_rail_image_body(const bin::FileBytes& file) {
  const bin::Bytes head = file.head;
  if (head.size() >= 2 && head[0] == 'M' && head[1] == 'Z') {
    pe::ParseResult parsed = pe::parse(head);
    if (const auto* image = std::get_if<pe::Image>(&parsed)) return pe_body(image->sections, file.size);
    // Headers whole in the prefix but tables past it: the section table decides.
    if (std::holds_alternative<pe::ParseError>(parsed) && file.size > head.size()) {
      const pe::HeadersResult h = pe::read_headers(head);
      // Without a known optional-header magic the section list is not relied on, and the full
      // length is used.
      if (const auto* headers = std::get_if<pe::Headers>(&h); headers != nullptr && pe_optional_magic(*headers))
        return pe_body(headers->sections, file.size);
    }
    return file.size;
  }
  const elf::ParseResult parsed = elf::parse(file);
  if (const auto* image = std::get_if<elf::Image>(&parsed)) {
    // Without this exit the loop would leave the end at 0 and nothing would be measured.
    if (image->program_headers.empty()) return file.size;
    std::uint64_t end = 0;
    for (const elf::ProgramHeader& ph : image->program_headers) {
      // Saturates instead of wrapping, since a wrapped sum would look like a short segment; the
      // file size caps it afterwards.
      const std::uint64_t e = ph.offset > UINT64_MAX - ph.filesz ? UINT64_MAX : ph.offset + ph.filesz;
      end = std::max(end, e);
    }
    return std::min(end, file.size);
  }
  return file.size;
}

// Expects length to be the sum of the counts, so that the shares add up to 1. Two values seen
// equally often give 1.0; all 256 equally often give 8.0, the maximum.
double entropy_of_counts(const std::uint64_t (&counts)[256], std::uint64_t length) {
  if (length == 0) return 0.0;
  double h = 0.0;
  const double n = static_cast<double>(length);
  for (const std::uint64_t c : counts) {
    // log2(0) is minus infinity, and multiplying it by 0 would turn the whole sum into NaN.
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

// Both limits are exclusive, so exactly 7.5 and exactly 1.0 are "benign". An empty body has
// entropy 0 and therefore abstains.
std::string_view ml_rail_for_entropy(double entropy) {
  if (entropy > 7.5) return "malicious";
  if (entropy < 1.0) return "abstain";
  return "benign";
}

DualRailAnswer arbitrate_rails(std::string_view deterministic, std::string_view ml) {
  DualRailAnswer a;
  a.deterministic = std::string(deterministic);
  a.ml = std::string(ml);
  if (deterministic == kVerdictBlock) {
    a.finalRail = "block";
    // A veto is recorded only when the statistical rail actually disagreed; "abstain" or
    // "malicious" beside a block is no conflict.
    a.deterministicVeto = ml == "benign";
    a.reason = a.deterministicVeto ? "deterministic_veto: Block not overridden by ML Benign" : "deterministic Block";
  } else if (deterministic == kVerdictAllow) {
    if (ml == "malicious") {
      a.finalRail = "block";
      a.reason = "ML Malicious elevates Allow \u2192 Block";
    } else {
      a.finalRail = "allow";
      a.reason = "deterministic Allow; ML non-malicious";
    }
  } else {
    // Any word other than block or allow lands here and is rewritten to "unknown", so an
    // unexpected verdict cannot lead to execution.
    a.deterministic = "unknown";
    a.finalRail = "unknown";
    a.reason = "deterministic Unknown \u2014 ML cannot coerce Allow";
  }
  a.mayExecute = a.finalRail == "allow";
  return a;
}

Result<DualRailAnswer> dual_rail_arbitrate_path(const std::string& path) {
  platform::OpenedFile f = platform::open_for_read(utf8_path(path), platform::ReadWait::NoWait);
  if (!f.ok()) return err(f.error.message());
  platform::FileInfo info;
  if (auto ec = platform::stat_fd(f.fd.get(), info)) return err(ec.message());

  // Headers from a bounded prefix; the entropy streamed over the body.
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(info.size, kDualRailHeaderBytes)));
  std::error_code ec;
  const std::ptrdiff_t got = read_full_at(f.fd.get(), head, 0, ec);
  if (got < 0) return err(ec.message());
  // A short read leaves fewer bytes than asked for; the parsers must not see the zero-filled rest.
  head.resize(static_cast<std::size_t>(got));
  const int fd = f.fd.get();
  const bin::FileBytes file{head, std::max<std::uint64_t>(info.size, head.size()),
                            [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
                              std::error_code e;
                              return read_full_at(fd, out, offset, e) == static_cast<std::ptrdiff_t>(out.size());
                            }};
  const std::uint64_t body = dual_rail_image_body(file);

  std::uint64_t counts[256] = {};
  std::uint64_t measured = 0;
  std::vector<std::uint8_t> buf(kEntropyReadBytes);
  while (measured < body) {
    // The last chunk is trimmed to the body's end: 100000 bytes are read as 65536 and then 34464.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), body - measured));
    const std::ptrdiff_t n = read_full_at(fd, std::span(buf).first(want), measured, ec);
    if (n < 0) return err(ec.message());
    if (n == 0) break;  // the file shrank: measure what there was
    for (std::ptrdiff_t i = 0; i < n; ++i) ++counts[buf[static_cast<std::size_t>(i)]];
    measured += static_cast<std::uint64_t>(n);
  }
  // Uses the bytes really counted, not the planned body length, so the shares stay right after an
  // early end.
  const std::string_view ml = ml_rail_for_entropy(entropy_of_counts(counts, measured));

  // Passing false means no move into the vault, but the scan is still counted and logged like any
  // other. The bridge lock is taken only inside this call, after the slow reading is done.
  auto scanned = bridge_scan_path(path, false);
  if (!scanned) return err(scanned.error());
  return arbitrate_rails(scanned->verdict, ml);
}

}  // namespace velk::bridge
