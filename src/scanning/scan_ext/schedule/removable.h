// The scan of removable and optical drives that appeared since the previous
// look.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "scanning/rules/rules.h"

namespace velk {

inline constexpr std::size_t kRemovableMaxFiles = 80;
inline constexpr int kRemovableMaxDepth = 3;  // the root is depth 0
inline constexpr std::chrono::seconds kRemovableDriveBudget{20};

// Adds the candidate files below `folder` (archives, scripts, macro
// documents and programs), at most 80 and two folder levels below the root,
// until `deadline` (platform monotonic clock). Links are not followed.
void collect_removable_candidates(const std::filesystem::path& folder, int depth,
                                  std::vector<std::filesystem::path>& list,
                                  std::chrono::steady_clock::time_point deadline);

// The roots of the removable and optical drives present now, in drive order.
std::vector<std::filesystem::path> present_removable_roots();

// The roots that are new since the previous call. The first call, and any
// call while `scan_removable` is false, only records what is present.
std::vector<std::filesystem::path> take_new_removable_roots(bool scan_removable);

// The hits of one new drive: each candidate's content scan and extension
// scans, or a "Content_Unchecked" hit when it is excluded ("excluded") or
// could not be scanned.
std::vector<ThreatHit> scan_removable_root(const std::filesystem::path& root);

namespace testing {
// Forgets the drives seen and the primed flag, as at process start.
void reset_removable_memory();
}  // namespace testing

}  // namespace velk
