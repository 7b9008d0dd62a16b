/*
 * Runs one program in a sandbox backend and writes a one-line summary of the result. The steps go
 * in a fixed order and stop at the first failure: confirmation, path, folders, backend check, run.
 * The folders are made only after the change is confirmed and the path has resolved.
 */
#include "dravik/trap.h"

#include <type_traits>

#include "dravik/gate.h"
#include "support/clock.h"
#include "velk/mosk/args.h"
#include "velk/platform/file_ops.h"
#include "velk/base/paths.h"

namespace velk::dravik {

std::string sandbox_exit_text(const SandboxExit& exit) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, SandboxExited>) return "Exited(" + std::to_string(e.code) + ")";
        if constexpr (std::is_same_v<T, SandboxSignaled>) return "Signaled(" + std::to_string(e.number) + ")";
        if constexpr (std::is_same_v<T, SandboxWallTimeout>) return "WallTimeout";
        // Any alternative not tested above ends here, so a new exit type needs its own branch or
        // it prints as MemoryLimit.
        return "MemoryLimit";
      },
      exit);
}

std::string SandboxError::display() const {
  return (kind == Kind::NotAvailable ? "sandbox not available: " : "sandbox could not be set up: ") + detail;
}

Status grell_trap(std::span<const std::string> args, const std::filesystem::path& engine_folder, Output& out,
                  SandboxBackend& backend) {
  if (Status gate = require_change_confirmation(args); !gate) return gate;
  const std::optional<std::string_view> path = mosk::flag_value(args, "--path");
  if (!path) return err("--path is required");
  std::filesystem::path program;
  if (std::error_code ec = platform::canonical_path(utf8_path(*path), program)) {
    return err(ec.message());
  }
  // The millisecond clock names the folder, so runs started in different milliseconds keep
  // separate traces.
  const std::filesystem::path trace = engine_folder / kTracesFolderName / std::to_string(unix_now_ms());
  const std::filesystem::path scratch = trace / "scratch";
  if (std::error_code ec = platform::make_private_dir(scratch)) return err(ec.message());
  if (Status ready = backend.check(); !ready) return ready;
  const SandboxRun run{.program = program, .arguments = {}, .scratch = scratch, .trace = trace,
                       .limits = SandboxLimits{}, .flag = false};
  Result<SandboxFinished, SandboxError> finished = backend.run(run);
  // Only a failure of the sandbox itself is an error. A program that ends with code 3 or runs out
  // of time still has a finished result, reported as Exited(3) or WallTimeout.
  if (!finished) return err(finished.error().display());
  std::string line = "Sandbox: " + finished->backend + " (not a virtual machine). Exit: " +
                     sandbox_exit_text(finished->exit) + ". Changes inside the sandbox: " +
                     std::to_string(finished->changes.size()) + ". Trace: " + finished->trace.string() + "\n";
  return out.write(line);
}

}  // namespace velk::dravik
