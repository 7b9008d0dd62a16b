#pragma once
// The self-defence command line: `ostel skarn <command>`. It never talks to
// a running resident: it reads the status file the resident writes and
// changes behaviour only through the stop latch, which the resident reads
// before it acts.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/enigma/enigma_status.h"

namespace velk {

inline constexpr const char* kSkarnUsage =
    "usage: skarn <status | suspicion | disable-removal --confirm | emergency-stop --confirm | clear-stop "
    "[--confirm]>";

// The only value of VELK_SKARN_SOAK that allows "soak-run".
inline constexpr std::string_view kSkarnSoakEnv = "VELK_SKARN_SOAK";
// A resident's status file older than this is not shown.
inline constexpr std::uint64_t kResidentStatusMaxAgeMs = 30'000;

// Runs one self-defence command for the arguments after "skarn" (possibly
// none) and returns the exit code: 0 success, 1 failure, 2 usage error or
// refusal.
int run_skarn_cli(const std::vector<std::string>& args);

// The resident's status when its file is at most kResidentStatusMaxAgeMs
// old (from_resident), else this process's own controller state.
struct CliStatus {
  skarn::EnigmaStatus status;
  bool from_resident = false;
};
CliStatus load_cli_status();

// Asks `prompt` on standard error and answers whether the user typed
// exactly "yes" (white space around it ignored). Standard input that is not
// an interactive terminal answers false without asking.
bool confirm_yes(std::string_view prompt);

// The soak's budget from the arguments after the sub-command: the value
// after the first "--seconds" (an unsigned decimal, "+" allowed in front),
// 60 when it is missing or not such a number, clamped to 5..300.
std::uint64_t soak_budget_secs(const std::vector<std::string>& args);

// Ends a soak: removes VELK_RESIDENT_RUNTIME from the environment and
// deletes `soak_dir`, which must be the folder this run created; failures
// are ignored.
void cleanup_soak_runtime(const std::filesystem::path& soak_dir);

}  // namespace velk
