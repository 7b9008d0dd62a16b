/*
 * Matches file names against the program list, case-sensitively, with at most one ".exe" after the
 * name.
 */
#include "support/programs.h"

namespace velk {

std::string_view product_program_of(std::string_view file_name) {
  for (std::string_view n : kProductProgramNames) {
    if (file_name == n) return n;
    // The 4 is the length of ".exe".
    if (file_name.size() == n.size() + 4 && file_name.starts_with(n) && file_name.ends_with(".exe")) return n;
  }
  return {};
}

bool is_product_program_file_name(std::string_view file_name) { return !product_program_of(file_name).empty(); }

}  // namespace velk
