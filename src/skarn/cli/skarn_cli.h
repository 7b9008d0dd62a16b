#pragma once
// The self-defence command line: `ostel skarn <command>`.

#include <string>
#include <vector>

namespace velk {

inline constexpr const char* kSkarnUsage =
    "usage: skarn <status | suspicion | disable-removal --confirm | emergency-stop --confirm | clear-stop "
    "[--confirm]>";

// Runs one self-defence command for the arguments after "skarn" (possibly
// none) and returns the exit code: 0 success, 1 failure, 2 usage error.
int run_skarn_cli(const std::vector<std::string>& args);

}  // namespace velk
