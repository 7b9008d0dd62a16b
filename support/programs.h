// This product's own programs: the one list behind every "is this one of our
// programs" check.
#pragma once

#include <array>
#include <string_view>

namespace velk {

// The program names as the product ships them ("VELK" is the application
// bundle's name).
inline constexpr std::array<std::string_view, 7> kProductProgramNames = {
    "VELK", "ostel", "velk-daemon", "velk-rulepack", "velk-fp-harness", "velk-ossarine", "velk-fanotify-helper"};

// True when the file name (no folder) is one of the program names, alone or
// followed by ".exe".
bool is_product_program_file_name(std::string_view file_name);

// The program name that `file_name` stands for ("velk-daemon" for
// "velk-daemon.exe"), or empty when it is none of ours.
std::string_view product_program_of(std::string_view file_name);

}  // namespace velk
