// The integrity command line: picks the command of the resident entry's
// arguments, runs it and prints its lines and its "Error: " line on the
// output. 0 for success, 1 for failure.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "dravik/output.h"
#include "dravik/purge.h"
#include "dravik/trap.h"

namespace velk::dravik {

inline constexpr std::array<std::string_view, 8> kUsageLines = {
    "dravik status",
    "dravik audit --full",
    "teyo-capture-baseline",
    "teyo-snapshot --volume <v>",
    "teyo-restore --to <ts> --volume <v> [--dry-run] [--confirm]",
    "dravik-purge --pid <n> [--timeout <s>] [--kill] --confirm",
    "grell-trap --path <p> --confirm",
    "equilibrium-report [--json]"};

// The back-ends of the commands that act on processes and programs.
struct DispatchBackends {
  PurgeBackends purge = default_purge_backends();
  std::shared_ptr<SandboxBackend> sandbox = std::make_shared<UnbuiltSandboxBackend>();
};

// The "--to" rule: the value as a target time in milliseconds (seconds up
// to 1,000,000,000,000 are multiplied by 1000), or nothing when it is not a
// plain unsigned number.
std::optional<std::uint64_t> restore_target_ms(std::string_view value);

int dravik_dispatch(std::span<const std::string> args, const std::filesystem::path& engine_folder, Output& out,
                    const DispatchBackends& backends = DispatchBackends{});

}  // namespace velk::dravik
