// Steps the harness run and the benchmark share; not for other modules.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/result.h"

namespace velk::fp_harness {

// The files' texts (each valid UTF-8) joined with a blank line between
// neighbours. Failure: the file's path, ": " and the reason.
Result<std::string> joined_rule_texts(const std::vector<std::filesystem::path>& files);

// A new folder `prefix` + pid + "-" + Unix nanoseconds in the system's
// temporary folder, made exclusively and owner-only. Failure: the system's
// error text (a folder already there included).
Result<std::filesystem::path> make_work_folder(std::string_view prefix);

// Whole milliseconds on the monotonic clock since `start`.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start);

// Rule files are small; one above this is no rule file of ours.
inline constexpr std::uint64_t kMaxRuleFileBytes = 256u << 20;

}  // namespace velk::fp_harness
