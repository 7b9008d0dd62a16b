/*
 * Judges Mach-O images, alone or as slices of a fat container. A thin image goes through
 * scan_macho_image, which gathers signs, and then macho_verdict, which decides. For a container,
 * the slices are viewed one by one as files of their own, scanned and merged into one combined
 * report, and the verdict falls once on that. A slice that cannot be parsed is recorded and
 * skipped, so the remaining slices are still examined.
 */
#include "scanning/structural/macho_scanner.h"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "velk/base/entropy.h"
#include "velk/base/strings.h"

namespace velk {
namespace {

constexpr std::uint64_t kEntropyWindow = 65536;
// The execute bit is 4 in Mach-O protections, unlike ELF segment flags, where it is 1.
constexpr std::uint32_t kProtExecute = 4;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Recognises a static library by the ar magic; fat containers may hold such archives instead of
// images.
bool is_archive(bin::Bytes slice) {
  constexpr std::string_view kMagic = "!<arch>\n";
  return slice.size() >= kMagic.size() &&
         std::equal(kMagic.begin(), kMagic.end(), reinterpret_cast<const char*>(slice.data()));
}

// Folds one slice into the combined report: flags are or-ed and entropies keep the highest value.
// A library shared by several slices is listed once, with libs remembering the names between
// calls, while indicators are appended without removing repeats. The slice's strings are moved
// out, so it must not be used afterwards.
void merge(MachoStructuralReport& into, MachoStructuralReport&& slice, std::unordered_set<std::string>& libs) {
  into.fromFat |= slice.fromFat;
  into.isPacked |= slice.isPacked;
  into.hasCodeSignature |= slice.hasCodeSignature;
  into.hasEncryptionInfo |= slice.hasEncryptionInfo;
  into.isEncrypted |= slice.isEncrypted;
  into.textEntropy = std::max(into.textEntropy, slice.textEntropy);
  into.dataEntropy = std::max(into.dataEntropy, slice.dataEntropy);
  into.execEntropy = std::max(into.execEntropy, slice.execEntropy);
  raise_score(into.score, slice.score);
  for (std::string& lib : slice.libraries) {
    if (libs.insert(lib).second) into.libraries.push_back(std::move(lib));
  }
  for (std::string& word : slice.indicators) into.indicators.push_back(std::move(word));
}

// A slice's header and load commands are read whole; real ones take a few
// kilobytes.
constexpr std::uint64_t kMaxCommandsRead = 4194304;

// One fat slice as a file of its own, its offsets relative to the slice's
// start: the caller's bytes when the slice lies in them; otherwise its header
// and load commands are read from the file into `start`, and its segments'
// windows come through the file's reader. Nothing when the slice's first
// bytes cannot be read.
std::optional<bin::FileBytes> slice_of(const bin::FileBytes& file, const macho::FatArch& arch,
                                       std::vector<std::uint8_t>& start) {
  if (bin::in_range(arch.offset, arch.size, file.head.size())) {
    return bin::FileBytes::of(file.head.subspan(arch.offset, arch.size));
  }
  std::vector<std::uint8_t> first;
  // 32 bytes is the size of the 64-bit Mach-O header; the 32-bit one takes 28.
  const auto header = file.range(arch.offset, std::min<std::uint64_t>(arch.size, 32), 32, first);
  if (!header) return std::nullopt;
  // Reads up to the end of the load commands, but no less than the header already read and no more
  // than the slice. The lower bound cannot exceed the upper one, as std::clamp requires, because
  // the header read was itself limited to the slice's size.
  const std::uint64_t want = std::clamp<std::uint64_t>(macho::commands_end(*header), header->size(), arch.size);
  std::optional<bin::Bytes> head;
  if (want <= kMaxCommandsRead) head = file.range(arch.offset, want, kMaxCommandsRead, start);
  // Reached when the commands are over the limit or cannot be read. The header is copied because
  // it may lie in first, which ends with this function, whereas start belongs to the caller.
  if (!head) {
    // The parser reports the commands it cannot find.
    start.assign(header->begin(), header->end());
    head = bin::Bytes(start.data(), start.size());
  }
  bin::FileBytes slice{*head, arch.size, {}};
  if (file.read) {
    // The reader is captured by value together with the slice's offset, so positions within the
    // slice are shifted to positions in the container: with a base of 16384, offset 100 reads from
    // 16484.
    slice.read = [read = file.read, base = arch.offset](std::uint64_t off, std::span<std::uint8_t> out) {
      return read(base + off, out);
    };
  }
  return slice;
}

}  // namespace

MachoStructuralReport scan_macho_image(const macho::Image& image, bin::Bytes bytes, bool from_fat) {
  return scan_macho_image(image, bin::FileBytes::of(bytes), from_fat);
}

// Load commands are read before segments because the closing signature check needs both: whether a
// signature was seen, and whether the image is packed or encrypted.
MachoStructuralReport scan_macho_image(const macho::Image& image, const bin::FileBytes& file, bool from_fat) {
  std::vector<std::uint8_t> scratch;
  MachoStructuralReport report;
  report.fromFat = from_fat;
  for (const macho::LoadCommand& lc : image.commands) {
    switch (lc.cmd) {
      case macho::kLcCodeSignature:
        report.hasCodeSignature = true;
        report.indicators.emplace_back("lc:LC_CODE_SIGNATURE");
        break;
      case macho::kLcLoadDylib:
      case macho::kLcLazyLoadDylib:
        report.indicators.emplace_back("lc:LC_LOAD_DYLIB");
        break;
      case macho::kLcEncryptionInfo:
      case macho::kLcEncryptionInfo64: {
        const bool wide = lc.cmd == macho::kLcEncryptionInfo64;
        report.hasEncryptionInfo = true;
        report.indicators.emplace_back(wide ? "lc:LC_ENCRYPTION_INFO_64" : "lc:LC_ENCRYPTION_INFO");
        // The command alone does not mean encryption: a cryptid of zero says that the range is not
        // encrypted, so it leaves only the "lc:" indicator.
        if (lc.cryptid != 0) {
          report.isEncrypted = true;
          raise_score(report.score, 0.7f);
          report.indicators.emplace_back(wide ? "encrypted-segment:64" : "encrypted-segment:32");
        }
        break;
      }
      default:
        break;
    }
  }

  for (std::string_view lib : image.libraries) {
    // Leaving out "self" also keeps it from making the library list non-empty, which macho_verdict
    // takes as a sign of real content.
    if (lib != "self") report.libraries.push_back(bin::utf8_lossy(bin::as_bytes(lib)));
  }

  for (const macho::Segment& seg : image.segments) {
    // A name that is not valid UTF-8 becomes empty. The segment is still measured and its rights
    // are still checked, but it counts as neither text nor data.
    const std::string name = bin::utf8_valid(bin::as_bytes(seg.segname)) ? std::string(seg.segname) : std::string();
    // Skips the protection checks below as well, so a segment without file bytes adds nothing to
    // the report.
    if (seg.filesize == 0) continue;
    const std::uint64_t n = std::min(seg.filesize, kEntropyWindow);
    // The result may point into scratch, which the next round reuses, so it has to be consumed
    // within this one.
    const auto measured = file.range(seg.fileoff, n, kEntropyWindow, scratch);
    if (!measured) {
      report.indicators.push_back("segment-unreadable:" + name);
      continue;
    }
    const double e = byte_entropy(*measured);
    if (ends_with(name, "__TEXT")) report.textEntropy = std::max(report.textEntropy, e);
    if (name.starts_with("__DATA")) report.dataEntropy = std::max(report.dataEntropy, e);
    // Either protection counts: a segment that starts without execute rights but may gain them is
    // treated as executable.
    if (((seg.initprot | seg.maxprot) & kProtExecute) != 0) {
      report.execEntropy = std::max(report.execEntropy, e);
      if (e > 7.4) {
        report.isPacked = true;
        raise_score(report.score, 0.88f);
        report.indicators.push_back("SuspiciousExecutableSegmentPacking:" + name + ":" + bin::two_decimals(e));
      }
    }
    if ((seg.initprot & 7) == 7 || (seg.maxprot & 7) == 7) {
      raise_score(report.score, 0.9f);
      report.indicators.push_back("rwx-segment:" + name);
    }
  }

  // Works on the highest values after the loop. At 7.2 this is the only packing sign; above 7.4 in
  // an executable segment the stronger indicator already exists and the general one is not added.
  if (report.textEntropy > 7.1 || report.execEntropy > 7.1) {
    report.isPacked = true;
    raise_score(report.score, 0.75f);
    if (!bin::any_starts_with(report.indicators, "SuspiciousExecutableSegmentPacking")) {
      report.indicators.emplace_back("HighEntropyPacked");
    }
  }

  if (!report.hasCodeSignature) {
    report.indicators.emplace_back("code-signature-absent");
    // A missing signature alone is only noted. The score rises when packing or encryption stands
    // beside it, which is why this comes after the entropy checks.
    if (report.isPacked || report.isEncrypted) {
      raise_score(report.score, 0.8f);
      report.indicators.emplace_back("unsigned-with-structural-risk");
    }
  }
  return report;
}

// Three steps, in this order: an image with nothing to judge is inconclusive, then the threat
// signs are tested, then the doubtful ones. What is left is returned as a plain report.
MachoScanResult macho_verdict(const MachoStructuralReport& report) {
  const auto& words = report.indicators;
  if (!report.isPacked && !report.hasCodeSignature && !report.hasEncryptionInfo && !report.isEncrypted &&
      report.libraries.empty() && report.textEntropy == 0.0 && report.dataEntropy == 0.0 &&
      report.execEntropy == 0.0) {
    // Empty fields alone do not prove that nothing was found, so the indicators are searched for
    // traces of structure. "code-signature-absent" matches none of these prefixes, because an
    // image without content gets it too.
    bool structure = false;
    for (std::string_view prefix :
         {"lc:", "segment-", "rwx-segment:", "SuspiciousExecutable", "HighEntropy", "fat-arch:", "encrypted-"}) {
      structure = structure || bin::any_starts_with(words, prefix);
    }
    if (!structure) {
      return StructuralInconclusive{"macho incomplete: magic-only or segmentless image (truncated/corrupt)"};
    }
  }
  // Encryption and rwx segments decide by themselves. Packing also needs the missing signature: an
  // executable segment at 7.2 makes an unsigned image a threat, while with a signature its 0.75
  // lies between the two bars.
  if (report.score >= 0.85f || report.isEncrypted || (report.isPacked && !report.hasCodeSignature) ||
      bin::any_starts_with(words, "rwx-segment:")) {
    return StructuralThreat{"macho structural threat", words, std::max(report.score, 0.85f)};
  }
  // The indicator words are checked beside the score, so a segment or slice that could not be
  // examined prevents a plain report.
  if (report.score >= 0.5f || std::find(words.begin(), words.end(), "fat-partial-parse") != words.end() ||
      bin::any_starts_with(words, "segment-unreadable")) {
    return StructuralInconclusive{"macho inconclusive score=" + bin::two_decimals(report.score) + "; " +
                                  join(words, ";")};
  }
  return report;
}

MachoScanResult scan_macho(bin::Bytes bytes) { return scan_macho(bin::FileBytes::of(bytes)); }

MachoScanResult scan_macho(const bin::FileBytes& file) {
  const bin::Bytes bytes = file.head;
  macho::ParseResult parsed = macho::parse(bytes);
  if (auto* e = std::get_if<macho::ParseError>(&parsed)) return StructuralInconclusive{parse_failed_message(e->text)};
  if (std::holds_alternative<macho::OtherKind>(parsed)) return StructuralInconclusive{"object is not macho/fat"};
  if (auto* img = std::get_if<macho::Image>(&parsed)) return macho_verdict(scan_macho_image(*img, file, false));

  const macho::Fat& fat = std::get<macho::Fat>(parsed);
  MachoStructuralReport combined;
  std::unordered_set<std::string> libs;
  // scanned decides whether there is anything to judge, and failed whether the judgement is
  // partial.
  std::size_t failed = 0, scanned = 0;
  for (std::size_t i = 0; i < fat.arches.size(); ++i) {
    const macho::FatArch& arch = fat.arches[i];
    auto fail = [&](const std::string& what) {
      ++failed;
      combined.indicators.push_back(fmt::format("fat-arch:{}:{}", i, what));
    };
    // Tested against the size of the whole file, since a slice may lie beyond the bytes in memory.
    // slice_of relies on the range having been checked here.
    if (!file.inside(arch.offset, arch.size)) {
      fail("parse-failed:slice out of range");
      continue;
    }
    if (arch.size < 16) {
      fail("parse-failed:slice too small");
      continue;
    }
    // Declared outside slice_of because the slice's head may be a view of this buffer; it has to
    // live until the slice has been scanned.
    std::vector<std::uint8_t> start;
    const std::optional<bin::FileBytes> slice = slice_of(file, arch, start);
    if (!slice) {
      fail("parse-failed:slice unreadable");
      continue;
    }
    // Tested before parsing, so a static library is reported as such and not as a broken image.
    if (is_archive(slice->head)) {
      fail("archive-not-macho");
      continue;
    }
    macho::ImageResult image = macho::parse_image(slice->head);
    if (auto* e = std::get_if<macho::ParseError>(&image)) {
      fail("parse-failed:" + e->text);
      continue;
    }
    if (std::holds_alternative<macho::OtherKind>(image)) {
      fail("parse-failed:slice is not a mach-o image");
      continue;
    }
    const macho::Image& img = std::get<macho::Image>(image);
    MachoStructuralReport report = scan_macho_image(img, *slice, true);
    // Added for a slice that was scanned, and its "fat-arch:" prefix counts as structure in
    // macho_verdict. A container with one parsed slice is therefore not called magic-only.
    report.indicators.push_back(fmt::format("fat-arch:{}:is64={}", i, img.is64 ? "true" : "false"));
    merge(combined, std::move(report), libs);
    ++scanned;
  }
  // Without a parsed slice the combined report holds only failures, so the answer is given here
  // and macho_verdict is not asked.
  if (scanned == 0) {
    return StructuralInconclusive{fmt::format("fat container with no parseable macho slices; errors={}", failed)};
  }
  if (failed > 0) {
    // A partly read container cannot pass as a plain report, even if the slices that were read
    // look harmless. With two slices and one failure, the other's signs still count and can make
    // it a threat.
    raise_score(combined.score, 0.55f);
    combined.indicators.emplace_back("fat-partial-parse");
  }
  return macho_verdict(combined);
}

}  // namespace velk
