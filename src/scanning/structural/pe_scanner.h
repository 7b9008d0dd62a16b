// Structural judgement of a Windows PE image: entropy, section rights, TLS,
// mitigation flags, overlay, process-injection imports, certificate table
// presence and entry-point placement. Pure: no I/O of its own (what lies
// past the bytes in memory comes through the caller's reader), no state
// between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/pe_image.h"
#include "scanning/structural/structural_result.h"
#include "velk/base/bytes.h"
#include "velk/base/entropy.h"

namespace velk {

struct PeStructuralReport {
  std::vector<std::string> injectionApis;  // distinct "dll!Function" entries
  std::vector<std::string> indicators;     // in the order found
  double entropy = 0.0;                    // whole buffer, bits per byte
  std::uint64_t overlayBytes = 0;
  float score = 0.0f;
  bool isValidPe = true;
  bool isPacked = false;
  bool hasAuthenticode = false;  // a certificate table is present (not verified)
  bool tlsDirectory = false;
  bool missingAslr = false;
  bool missingNx = false;
};

using PeScanResult = StructuralScanResult<PeStructuralReport>;

// The process-injection functions looked for among the imports, in order.
extern const std::vector<std::string_view> kInjectionFunctions;

PeScanResult scan_pe(bin::Bytes bytes);
// The same for a file of which only the start is in memory: section data
// and the overlay are judged against the file's size, and the entropy
// windows that lie past the start are read from the file. The headers,
// imports and whole-image entropy come from the bytes in memory.
PeScanResult scan_pe(const bin::FileBytes& file);

// Fills `entropy` (when not yet above 0) and the TLS, ASLR and NX fields.
void pe_tls_and_entropy_checks(PeStructuralReport& report, const pe::Image& image, bin::Bytes bytes);

}  // namespace velk
