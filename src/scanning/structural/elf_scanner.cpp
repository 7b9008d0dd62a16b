/*
 * Parses an ELF image, collects weighted signs in a report and turns that report into a threat, an
 * inconclusive answer or the report itself. Section headers come first, then segments, UPX marks,
 * libraries and symbols. The order matters, because high entropy in data segments is judged only
 * once the header and UPX flags are settled, and the string search skips names the symbol table
 * has already explained. Offsets refer to the whole file, while string searches see only the bytes
 * in memory.
 */
#include "scanning/structural/elf_scanner.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "velk/base/entropy.h"
#include "velk/base/strings.h"

namespace velk {
namespace {

constexpr std::uint64_t kEntropyWindow = 65536;

// mprotect is called by nearly every runtime, loader and JIT: its name in
// the bytes is reported but is not, by itself, evidence of harm.
constexpr std::string_view kWeakStringFunction = "mprotect";

// Accepts the bare name or a qualified one ending in "::" and the name. "a::ptrace" matches
// "ptrace"; "xptrace" does not, nor does "::ptrace", which has nothing before the colons.
bool names_function(std::string_view symbol, std::string_view fn) {
  if (symbol == fn) return true;
  return symbol.size() > fn.size() + 2 && symbol.substr(symbol.size() - fn.size()) == fn &&
         symbol.substr(symbol.size() - fn.size() - 2, 2) == "::";
}


}  // namespace

const std::vector<std::string_view> kDangerousElfFunctions = {"ptrace", "process_vm_writev", "process_vm_readv",
                                                               "mprotect", "memfd_create"};

ElfScanResult scan_elf(bin::Bytes bytes) { return scan_elf(bin::FileBytes::of(bytes)); }

ElfScanResult scan_elf(const bin::FileBytes& file) {
  const bin::Bytes bytes = file.head;
  // Sixteen bytes is the length of the ELF identification block, so anything shorter cannot be an
  // image.
  if (bytes.size() < 16) return StructuralInconclusive{"not an elf image"};
  elf::ParseResult parsed = elf::parse(file);
  if (auto* e = std::get_if<elf::ParseError>(&parsed)) return StructuralInconclusive{parse_failed_message(e->text)};
  if (std::holds_alternative<elf::OtherKind>(parsed)) return StructuralInconclusive{"object is not elf"};
  const elf::Image& image = std::get<elf::Image>(parsed);
  // Offsets are judged against the whole file; the byte searches below cover
  // the bytes in memory only.
  const std::uint64_t len = file.size;
  std::vector<std::uint8_t> scratch;

  ElfStructuralReport report;
  if (image.shoff != 0 && image.shnum != 0) {
    // Counting an entry as at least one byte keeps a zero entry size from making the table look
    // empty, and saturating arithmetic keeps a huge table from wrapping back into range. With
    // offset 1000 and ten entries of 64 bytes the end is 1640, so a 1500-byte file is marked
    // corrupt.
    const std::uint64_t table_end =
        bin::sat_add(image.shoff, bin::sat_mul(std::max<std::uint64_t>(image.shentsize, 1), image.shnum));
    if (image.shoff >= len || table_end > len) {
      report.corruptSectionHeaders = true;
      raise_score(report.score, 0.75f);
      report.indicators.emplace_back("CorruptSectionHeaders");
    }
    // Checked apart from the range: a table can lie inside the file and still yield no sections
    // although the header announces some.
    if (image.sections.empty()) {
      report.corruptSectionHeaders = true;
      raise_score(report.score, 0.75f);
      report.indicators.emplace_back("CorruptSectionHeaders:empty-table");
    }
  } else {
    report.zeroSectionHeaders = true;
    raise_score(report.score, 0.55f);
    report.indicators.emplace_back("ZeroSectionHeaders");
  }

  // A segment without PF_X holds data (read-only tables, constants, the
  // loader's hash and symbol tables): its entropy counts only beside another
  // packing sign (missing or corrupt section headers, UPX marks), judged
  // after those are known.
  std::vector<double> hot_data_loads;
  for (const elf::ProgramHeader& ph : image.program_headers) {
    if (ph.type == elf::kPtGnuStack) {
      // 7 is read, write and execute together. A stack that is executable but lacks one of the
      // others gets the lower score below, which still reaches the threat bar.
      if ((ph.flags & 7) == 7) {
        report.rwxStack = true;
        raise_score(report.score, 0.9f);
        report.indicators.emplace_back("RwxGnuStack");
      } else if ((ph.flags & elf::kPfX) != 0) {
        raise_score(report.score, 0.85f);
        report.indicators.emplace_back("ExecutableGnuStack");
      }
      continue;
    }
    // A segment without file bytes, such as pure zero-filled memory, has nothing to measure.
    if (ph.type != elf::kPtLoad || ph.filesz == 0) continue;
    const std::uint64_t n = std::min(ph.filesz, kEntropyWindow);
    const auto measured = file.range(ph.offset, n, kEntropyWindow, scratch);
    if (!measured) {
      // An unreadable segment adds no score, but the final decision looks for this prefix and will
      // not let the image pass as a plain report.
      report.indicators.push_back(fmt::format("pt-load-unreadable:off={}", ph.offset));
      continue;
    }
    const double e = byte_entropy(*measured);
    // Kept for data segments too, even when their entropy ends up not being counted.
    report.maxLoadEntropy = std::max(report.maxLoadEntropy, e);
    if (e > 7.1 && (ph.flags & elf::kPfX) == 0) {
      hot_data_loads.push_back(e);
    } else if (e > 7.1) {
      report.isPacked = true;
      raise_score(report.score, 0.75f);
      report.indicators.push_back("HighEntropyPacked:PT_LOAD:" + bin::two_decimals(e));
    }
    // Comes on top of the branch above: an executable segment at 7.5 gets both indicators, one at
    // 7.2 only the first.
    if (e > 7.4 && (ph.flags & elf::kPfX) != 0) {
      report.isPacked = true;
      raise_score(report.score, 0.88f);
      report.indicators.push_back("SuspiciousExecutablePtLoadPacking:" + bin::two_decimals(e));
    }
  }

  for (const elf::SectionHeader& s : image.sections) {
    if (!contains_ignore_ascii_case(s.name, "upx")) continue;
    report.isPacked = report.isUpx = true;
    raise_score(report.score, 0.9f);
    report.indicators.push_back("upx-section:" + bin::utf8_lossy(bin::as_bytes(s.name)));
  }

  for (std::string_view mark : {"UPX!", "UPX0", "UPX1"}) {
    if (!bin::contains_bytes(bytes, mark)) continue;
    report.isPacked = report.isUpx = true;
    raise_score(report.score, 0.9f);
    // Skipped when a section name has already reported UPX, so the same finding is not listed
    // twice.
    if (!bin::any_starts_with(report.indicators, "upx-")) report.indicators.emplace_back("upx-magic");
    break;
  }

  // A data segment at 7.5 in an image with sound headers and no UPX mark therefore leaves no
  // indicator; with missing headers it marks the image as packed.
  if (report.zeroSectionHeaders || report.corruptSectionHeaders || report.isUpx) {
    for (const double e : hot_data_loads) {
      report.isPacked = true;
      raise_score(report.score, 0.75f);
      report.indicators.push_back("HighEntropyPacked:PT_LOAD:" + bin::two_decimals(e));
    }
  }

  for (std::string_view lib : image.needed) {
    if (!lib.empty()) report.libraries.push_back(bin::utf8_lossy(bin::as_bytes(lib)));
  }
  if (!report.libraries.empty()) {
    report.indicators.emplace_back("dt:DT_NEEDED");
  } else if (image.has_dynamic) {
    report.indicators.emplace_back("dt:present");
  }

  // Only imports count: an object that defines one of these functions (the C
  // library does) provides it rather than uses it.
  std::unordered_set<std::string_view> exported;
  std::size_t symbol_hits = 0;
  std::unordered_set<std::string> listed;
  for (const elf::Symbol& sym : image.dynamic_symbols) {
    for (std::string_view fn : kDangerousElfFunctions) {
      if (!names_function(sym.name, fn)) continue;
      // A defined symbol is never counted as an import. Only an exact name is noted as an export,
      // which later silences the string search for that function.
      if (sym.defined) {
        if (sym.name == fn) exported.insert(fn);
        break;
      }
      const std::string name = bin::utf8_lossy(bin::as_bytes(sym.name));
      // A name is listed once, but repeated imports still count towards the indicator limit. Past
      // the limit only the indicators stop, not the scoring.
      if (listed.insert(name).second) report.dangerousSymbols.push_back(name);
      raise_score(report.score, 0.92f);
      if (++symbol_hits <= kMaxRepeatedIndicators) report.indicators.push_back("dangerous-sym:" + name);
      break;
    }
  }

  for (std::string_view fn : kDangerousElfFunctions) {
    if (exported.contains(fn)) continue;  // the string is the object's own export name
    if (listed.contains(std::string(fn))) continue;
    if (!bin::contains_bytes(bytes, fn)) continue;
    report.indicators.push_back("dangerous-sym-string:" + std::string(fn));
    // The weak name leaves its indicator and nothing more. As an import it is treated like the
    // others in the loop above.
    if (fn == kWeakStringFunction) continue;
    report.dangerousSymbols.emplace_back(fn);
    raise_score(report.score, 0.9f);
  }

  // Packing alone is not a threat here: it needs missing or corrupt headers or a UPX mark beside
  // it. The max lifts such a case to the 0.85 that threats carry at least.
  if (report.score >= 0.85f || report.rwxStack || !report.dangerousSymbols.empty() ||
      (report.isPacked && (report.zeroSectionHeaders || report.isUpx || report.corruptSectionHeaders))) {
    return StructuralThreat{"elf structural threat", report.indicators, std::max(report.score, 0.85f)};
  }
  // The flags are tested beside the score, so doubtful headers or an unread segment prevent a
  // plain report.
  if (report.score >= 0.5f || report.zeroSectionHeaders || report.corruptSectionHeaders ||
      bin::any_starts_with(report.indicators, "pt-load-unreadable")) {
    return StructuralInconclusive{"elf inconclusive score=" + bin::two_decimals(report.score) + "; " +
                                  join(report.indicators, ";")};
  }
  return report;
}

}  // namespace velk
