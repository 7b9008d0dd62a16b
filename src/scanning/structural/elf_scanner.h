// Structural judgement of an ELF image: section header sanity, stack rights,
// segment entropy, UPX marks, needed libraries and dangerous function names.
// Pure: no I/O of its own (what lies past the bytes in memory comes through
// the caller's reader), no state between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "formats/elf_image.h"
#include "scanning/structural/structural_result.h"
#include "velk/base/bytes.h"

namespace velk {

struct ElfStructuralReport {
  std::vector<std::string> libraries;         // DT_NEEDED names
  std::vector<std::string> dangerousSymbols;  // names that count towards a threat
  std::vector<std::string> indicators;        // in the order found
  double maxLoadEntropy = 0.0;
  float score = 0.0f;
  bool isPacked = false;
  bool isUpx = false;
  bool rwxStack = false;
  bool zeroSectionHeaders = false;
  bool corruptSectionHeaders = false;
};

using ElfScanResult = StructuralScanResult<ElfStructuralReport>;

// ptrace, process_vm_writev, process_vm_readv, mprotect, memfd_create.
extern const std::vector<std::string_view> kDangerousElfFunctions;

ElfScanResult scan_elf(bin::Bytes bytes);
// The same for a file of which only the start is in memory: offsets are
// judged against the file's size, and the tables and entropy windows that
// lie past the start are read from the file.
ElfScanResult scan_elf(const bin::FileBytes& file);

}  // namespace velk
