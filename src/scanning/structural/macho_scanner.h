// Structural judgement of Mach-O images and fat containers: load commands,
// code signature and encryption, segment entropy and rights.
// Pure: no I/O of its own (what lies past the bytes in memory comes through
// the caller's reader), no state between calls.
#pragma once

#include <string>
#include <vector>

#include "formats/macho_image.h"
#include "scanning/structural/structural_result.h"
#include "velk/base/bytes.h"

namespace velk {

struct MachoStructuralReport {
  std::vector<std::string> libraries;
  std::vector<std::string> indicators;  // in the order found
  double textEntropy = 0.0;
  double dataEntropy = 0.0;
  double execEntropy = 0.0;
  float score = 0.0f;
  bool fromFat = false;
  bool isPacked = false;
  bool hasCodeSignature = false;
  bool hasEncryptionInfo = false;
  bool isEncrypted = false;
};

using MachoScanResult = StructuralScanResult<MachoStructuralReport>;

// `bytes` are those the image was read from (a fat slice's own bytes).
MachoStructuralReport scan_macho_image(const macho::Image& image, bin::Bytes bytes, bool from_fat);
// The same for an image of which only the start is in memory: segments are
// judged against the file's size and their entropy windows read from it.
MachoStructuralReport scan_macho_image(const macho::Image& image, const bin::FileBytes& file, bool from_fat);

MachoScanResult macho_verdict(const MachoStructuralReport& report);

// A single image or a fat container.
MachoScanResult scan_macho(bin::Bytes bytes);
// The same for a file of which only the start is in memory. A single image's
// segments are judged against the file's size; the slices of a fat
// container are scanned as far as they lie in the bytes in memory.
MachoScanResult scan_macho(const bin::FileBytes& file);

}  // namespace velk
