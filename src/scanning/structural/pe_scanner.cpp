/*
 * Judges a PE image by gathering indicators in one report while a score only rises, then turns the
 * report into a clean, threat or inconclusive answer. The overload that takes plain bytes wraps
 * them as a file, so both entry points run the same path. Bad headers return at once; sections,
 * mitigation flags, overlay, imports, certificate and entry point follow. The packed flag and
 * injection list must be filled before the certificate and mitigation steps, which raise the score
 * only when one of them is set.
 */
#include "scanning/structural/pe_scanner.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "velk/base/strings.h"

namespace velk {
namespace {

constexpr std::uint32_t kExecute = 0x20000000;
constexpr std::uint32_t kUninitialisedData = 0x00000080;  // IMAGE_SCN_CNT_UNINITIALIZED_DATA
// The execute and write bits together. The test compares the masked value with the whole constant,
// since a nonzero result could mean just one of the two.
constexpr std::uint32_t kExecuteWrite = 0xA0000000;
constexpr std::uint64_t kEntropyWindow = 65536;
constexpr std::uint64_t kOverlayAllowance = 512;

// Cuts only the trailing zero padding: a zero inside the name stays, and an all-zero name becomes
// an empty string.
std::string section_name(const pe::Section& s) {
  std::size_t n = s.name.size();
  while (n > 0 && s.name[n - 1] == 0) --n;
  return bin::utf8_lossy(bin::Bytes(s.name.data(), n));
}

}  // namespace

// Import names are matched whole, ignoring ASCII case, and reported in the spelling used here.
const std::vector<std::string_view> kInjectionFunctions = {
    "VirtualAllocEx",     "WriteProcessMemory", "CreateRemoteThread", "NtUnmapViewOfSection",
    "NtMapViewOfSection", "NtCreateThreadEx",   "QueueUserAPC",       "SetThreadContext",
    "RtlCreateUserThread", "RtlRemoteCall"};

// Without an optional header the flags keep their defaults, so no missing ASLR or NX is claimed
// for such an image.
void pe_tls_and_entropy_checks(PeStructuralReport& report, const pe::Image& image, bin::Bytes bytes) {
  if (!(report.entropy > 0.0)) report.entropy = byte_entropy(bytes);
  if (!image.has_optional_header) return;
  const pe::OptionalHeader& oh = image.optional;
  if (const pe::DataDirectory* tls = oh.directory(pe::kDirTls)) {
    if (tls->address != 0) {
      report.tlsDirectory = tls->size != 0;
      if (tls->size != 0) report.indicators.emplace_back("tls-directory-present");
    } else {
      report.tlsDirectory = false;
    }
  }
  // Neither absence raises the score here; scan_pe does that later, and only for an image that is
  // also packed or imports an injection function.
  report.missingNx = (oh.dll_characteristics & 0x0100) == 0;
  report.missingAslr = (oh.dll_characteristics & 0x0040) == 0;
  if (report.missingAslr) report.indicators.emplace_back("aslr-absent");
  if (report.missingNx) report.indicators.emplace_back("nx-absent");
}

PeScanResult scan_pe(bin::Bytes bytes) { return scan_pe(bin::FileBytes::of(bytes)); }

PeScanResult scan_pe(const bin::FileBytes& file) {
  const bin::Bytes bytes = file.head;
  if (bytes.empty()) return StructuralInconclusive{"empty pe buffer"};
  // The length test comes first so that the two index reads stay in range.
  if (bytes.size() < 64 || bytes[0] != 'M' || bytes[1] != 'Z') {
    return StructuralInconclusive{"not an mz/pe image"};
  }
  pe::ParseResult parsed = pe::parse(file);
  if (auto* e = std::get_if<pe::ParseError>(&parsed)) return StructuralInconclusive{parse_failed_message(e->text)};
  if (std::holds_alternative<pe::OtherKind>(parsed)) return StructuralInconclusive{"object is not pe32/pe32+"};
  const pe::Image& image = std::get<pe::Image>(parsed);

  PeStructuralReport report;
  report.entropy = byte_entropy(bytes);
  // Entropy cannot exceed 8 bits per byte. The 0.75 alone would be inconclusive, but the packed
  // flag makes the image a threat when it has no certificate table.
  if (report.entropy > 7.1) {
    report.isPacked = true;
    raise_score(report.score, 0.75f);
    report.indicators.emplace_back("HighEntropyPacked");
  }

  // Section data and the overlay are judged against the whole file; what
  // lies past the bytes in memory is read from it, 64 KiB per section.
  const std::uint64_t file_size = file.size;
  std::vector<std::uint8_t> scratch;
  std::uint64_t raw_end = 0;
  for (const pe::Section& s : image.sections) {
    const std::string name = section_name(s);
    // Widened before adding, because 0xFFFFFE00 + 0x400 would wrap in 32 bits. Unreadable sections
    // count as well, since this runs before they are skipped.
    raw_end = std::max(raw_end, static_cast<std::uint64_t>(s.pointer_to_raw_data) + s.size_of_raw_data);
    const std::uint64_t n = std::min<std::uint64_t>(s.size_of_raw_data, kEntropyWindow);
    const bool uninitialised = s.size_of_raw_data == 0 && (s.characteristics & kUninitialisedData) != 0;
    std::optional<bin::Bytes> measured;
    if (s.size_of_raw_data != 0) measured = file.range(s.pointer_to_raw_data, n, kEntropyWindow, scratch);
    // An empty section without the uninitialised-data flag also ends up here, and this indicator
    // alone prevents a clean answer.
    if (!measured && !uninitialised) {
      report.indicators.push_back("section-unreadable:" + name);
      continue;
    }
    // Uninitialised data has no bytes in the file by definition; only its
    // rights are judged.
    const double e = measured ? byte_entropy(*measured) : 0.0;
    if (e > 7.4 && (s.characteristics & kExecute) != 0) {
      report.isPacked = true;
      raise_score(report.score, 0.88f);
      report.indicators.push_back("SuspiciousExecutableSectionPacking:" + name + ":" + bin::two_decimals(e));
    }
    if ((s.characteristics & kExecuteWrite) == kExecuteWrite) {
      raise_score(report.score, 0.9f);
      report.indicators.push_back("rwx-section:" + name);
    }
  }

  pe_tls_and_entropy_checks(report, image, bytes);

  // With no section data there is no end to measure from. A file of 10000 bytes whose sections end
  // at 9000 has an overlay of 1000, above the allowance, so the score reaches at least 0.55.
  if (raw_end != 0 && raw_end < file_size) {
    report.overlayBytes = file_size - raw_end;
    if (report.overlayBytes > kOverlayAllowance) {
      raise_score(report.score, 0.55f);
      report.indicators.push_back(fmt::format("overlay-bytes:{}", report.overlayBytes));
    }
  }

  std::size_t injection_hits = 0;
  std::unordered_set<std::string> listed;
  for (const pe::Import& imp : image.imports) {
    for (std::string_view fn : kInjectionFunctions) {
      if (!equals_ignore_ascii_case(imp.function, fn)) continue;
      std::string entry = bin::utf8_lossy(bin::as_bytes(imp.dll)) + "!" + std::string(fn);
      // The report lists each entry once, while the counter below also counts repeats and caps the
      // indicators at 1024.
      if (listed.insert(entry).second) report.injectionApis.push_back(entry);
      raise_score(report.score, 0.92f);
      if (++injection_hits <= kMaxRepeatedIndicators) report.indicators.push_back("injection-api:" + entry);
      break;
    }
  }

  const bool risky = report.isPacked || !report.injectionApis.empty();
  if (image.has_optional_header) {
    const pe::DataDirectory* cert = image.optional.directory(pe::kDirCertificate);
    report.hasAuthenticode = cert != nullptr && cert->address != 0 && cert->size != 0;
  }
  if (image.certificate_count > 0) report.hasAuthenticode = true;
  // A missing certificate is only noted for an ordinary image; it adds to the score when there is
  // structural risk.
  if (!report.hasAuthenticode) {
    report.indicators.emplace_back("authenticode-absent");
    if (risky) {
      raise_score(report.score, 0.8f);
      report.indicators.emplace_back("unsigned-with-structural-risk");
    }
  }

  if ((report.missingAslr || report.missingNx) && risky) {
    raise_score(report.score, 0.72f);
    report.indicators.emplace_back("mitigation-gaps-with-structural-risk");
  }

  if (!image.sections.empty()) {
    const std::uint32_t entry = image.optional.entry_point;
    bool inside = false;
    for (const pe::Section& s : image.sections) {
      const std::uint64_t va = s.virtual_address;
      // A virtual size of 0 counts as one byte, so an entry point exactly at the section's start
      // is still inside. The end is 64-bit and cannot wrap.
      const std::uint64_t end = va + std::max<std::uint32_t>(s.virtual_size, 1);
      if (va <= entry && entry < end) {
        inside = true;
        break;
      }
    }
    // Entry point 0 is accepted as meaning none, as in a DLL without one.
    if (!inside && entry != 0) {
      raise_score(report.score, 0.6f);
      report.indicators.push_back(fmt::format("entry-outside-sections:0x{:x}", entry));
    }
  }

  if (image.sections.empty()) return StructuralInconclusive{"pe has zero sections"};

  // An unsigned image with entropy 7.2 and no other finding reaches 0.75, then 0.8. The third
  // condition still makes it a threat, and the reported score is lifted to 0.85.
  if (report.score >= 0.85f || !report.injectionApis.empty() || (report.isPacked && !report.hasAuthenticode)) {
    return StructuralThreat{"pe structural threat", report.indicators, std::max(report.score, 0.85f)};
  }
  // Unreadable sections carry no score of their own, so they are looked up by prefix.
  if (report.score >= 0.5f || bin::any_starts_with(report.indicators, "section-unreadable") ||
      bin::any_starts_with(report.indicators, "entry-outside")) {
    return StructuralInconclusive{"pe inconclusive score=" + bin::two_decimals(report.score) + "; " +
                                  join(report.indicators, ";")};
  }
  return report;
}

}  // namespace velk
