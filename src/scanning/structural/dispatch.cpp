/*
 * Chooses a scanner from the leading bytes and translates its three-way answer into a scan
 * outcome. It can only make a clean outcome stricter, since other outcomes return before a scanner
 * runs.
 */
#include "scanning/structural/dispatch.h"

#include "scanning/structural/elf_scanner.h"
#include "scanning/structural/macho_scanner.h"
#include "scanning/structural/pe_scanner.h"

namespace velk {
namespace {

// A plain report means the scanner found nothing to act on, so the given outcome is returned and
// the report is dropped. The result is taken as an rvalue because the threat's strings are moved
// out.
template <class Report>
ScanOutcome fold(const ScanOutcome& given, StructuralScanResult<Report>&& result) {
  if (auto* t = std::get_if<StructuralThreat>(&result)) {
    return ScanPrevention{std::move(t->reason), std::move(t->indicators), t->score};
  }
  if (auto* i = std::get_if<StructuralInconclusive>(&result)) {
    return ScanInconclusive{"structural:" + i->message};
  }
  return given;
}

}  // namespace

ScanOutcome refine_with_structural_scan(const ScanOutcome& given, bin::Bytes leading) {
  return refine_with_structural_scan(given, bin::FileBytes::of(leading));
}

ScanOutcome refine_with_structural_scan(const ScanOutcome& given, const bin::FileBytes& file) {
  const bin::Bytes leading = file.head;
  if (!is_clean(given) || leading.size() < 2) return given;
  if (leading[0] == 'M' && leading[1] == 'Z') return fold(given, scan_pe(file));
  // The PE mark needs two bytes, the remaining ones four, hence this second length check before
  // indexing further.
  if (leading.size() < 4) return given;
  if (leading[0] == 0x7F && leading[1] == 'E' && leading[2] == 'L' && leading[3] == 'F') {
    return fold(given, scan_elf(file));
  }
  // Assembled in little-endian order whatever the host: the bytes CF FA ED FE give 0xFEEDFACF.
  const std::uint32_t magic = static_cast<std::uint32_t>(leading[0]) | static_cast<std::uint32_t>(leading[1]) << 8 |
                              static_cast<std::uint32_t>(leading[2]) << 16 |
                              static_cast<std::uint32_t>(leading[3]) << 24;
  if (macho::is_macho_magic(magic) || macho::is_fat_magic(magic)) return fold(given, scan_macho(file));
  return given;
}

}  // namespace velk
