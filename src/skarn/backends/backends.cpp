/*
 * Reduces a program path to its lower-case stem and matches it against the product prefix, the
 * product's program names and the protected system names. The remaining routines compare dimension
 * ids and pass an image path on to the quarantine, returning its answer unchanged.
 */
#include "skarn/backends/backends.h"

#include <algorithm>

#include "quarantine/sets/sets.h"
#include "support/programs.h"
#include "velk/base/strings.h"

namespace velk::skarn {

bool is_own_program_image(std::string_view path) {
  const std::string name = exe_stem_lower(path, ExeSuffixCase::Any);
  if (name.size() >= 4 && name.starts_with("velk")) return true;
  for (std::string_view program : kProductProgramNames) {
    if (name == to_lower_ascii(program)) return true;
  }
  // These entries are compared as stored, so each must be lower case without ".exe", or it can't
  // match.
  return std::find(kProtectedImageNames.begin(), kProtectedImageNames.end(), name) != kProtectedImageNames.end();
}

bool is_battery_storage_security_dimension(std::string_view dimension_id) {
  return dimension_id == "battery_health" || dimension_id == "storage" || dimension_id == "security";
}

Result<std::string> QuarantineForwarder::quarantine_image(std::string_view image_path) {
  return quarantine::quarantine_detected_program(image_path);
}

}  // namespace velk::skarn
