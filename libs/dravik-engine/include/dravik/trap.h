// The sandbox trap: run a suspicious program in an isolated sandbox with a
// throw-away scratch folder and a trace folder, and report how it ended.
// This build has no sandbox back-end: the check refuses with its text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dravik/output.h"
#include "velk/base/result.h"

namespace velk::dravik {

inline constexpr const char* kSandboxBackendName = "windows job object + AppContainer";
inline constexpr const char* kSandboxNotBuilt = "not built; Windows isolation is not available in this release";
inline constexpr const char* kTracesFolderName = "traces";

struct SandboxLimits {
  std::uint64_t wall_secs = 20;
  std::uint64_t memory_bytes = 2'147'483'648;
  std::uint64_t processes = 256;
  std::uint64_t open_files = 64;
  std::uint64_t cpu_secs = 30;
};

struct SandboxRun {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path scratch;
  std::filesystem::path trace;
  SandboxLimits limits;
  bool flag = false;
};

struct SandboxExited {
  std::int32_t code = 0;
};
struct SandboxSignaled {
  std::int32_t number = 0;
};
struct SandboxWallTimeout {};
struct SandboxMemoryLimit {};
using SandboxExit = std::variant<SandboxExited, SandboxSignaled, SandboxWallTimeout, SandboxMemoryLimit>;
// "Exited(<code>)", "Signaled(<n>)", "WallTimeout", "MemoryLimit".
std::string sandbox_exit_text(const SandboxExit& exit);

struct SandboxError {
  enum class Kind : std::uint8_t { NotAvailable, SetupFailed };
  Kind kind = Kind::NotAvailable;
  std::string detail;
  // "sandbox not available: <detail>" or "sandbox could not be set up: <detail>".
  std::string display() const;
};

struct SandboxFinished {
  std::string backend;
  SandboxExit exit;
  std::vector<std::string> changes;
  std::filesystem::path trace;
};

class SandboxBackend {
 public:
  virtual ~SandboxBackend() = default;
  virtual Status check() = 0;
  virtual Result<SandboxFinished, SandboxError> run(const SandboxRun& run) = 0;
};

// The back-end of this release on every platform: not built.
class UnbuiltSandboxBackend final : public SandboxBackend {
 public:
  Status check() override { return err(std::string(kSandboxNotBuilt)); }
  Result<SandboxFinished, SandboxError> run(const SandboxRun&) override {
    return Err{SandboxError{.kind = SandboxError::Kind::NotAvailable,
                            .detail = std::string(kSandboxBackendName) + ": " + kSandboxNotBuilt}};
  }
};

// "grell-trap --path <p> --confirm".
Status grell_trap(std::span<const std::string> args, const std::filesystem::path& engine_folder, Output& out,
                  SandboxBackend& backend);

}  // namespace velk::dravik
