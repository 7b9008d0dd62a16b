// What the mosk engine may do to a process and to a file: the process-control
// interface the evaluator, the decoy layer and the integrity engine share,
// the stand-in this platform uses for it, and the quarantine sink.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velk/base/result.h"
#include "velk/mosk/process_control_error.h"

namespace velk::mosk {

// Success, or why the process could not be acted on.
using ProcessControlResult = Result<std::monostate, ProcessControlError>;

inline ProcessControlResult process_control_done() { return std::monostate{}; }

// "unsupported: " or "failed: " followed by the error's text.
std::string process_control_error_display(const ProcessControlError& error);

// The operations in slot order. A working back-end for a platform derives
// from this; every caller holds it through a shared pointer.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual std::vector<std::uint32_t> child_processes(std::uint32_t pid) = 0;
  virtual ProcessControlResult suspend_process(std::uint32_t pid) = 0;
  virtual ProcessControlResult resume_process(std::uint32_t pid) = 0;
  virtual ProcessControlResult kill_process(std::uint32_t pid) = 0;
  // How many processes the back-end holds suspended.
  virtual std::uint64_t suspended_count() = 0;
  virtual std::optional<std::string> process_image(std::uint32_t pid) = 0;
};

inline constexpr std::string_view kProcessSuspendNotBuilt = "process suspend is not built for this platform";

// Touches no process: every action answers unsupported with
// kProcessSuspendNotBuilt, the queries answer nothing.
class UnsupportedPlatformSensor final : public ProcessControl {
 public:
  std::vector<std::uint32_t> child_processes(std::uint32_t pid) override;
  ProcessControlResult suspend_process(std::uint32_t pid) override;
  ProcessControlResult resume_process(std::uint32_t pid) override;
  ProcessControlResult kill_process(std::uint32_t pid) override;
  std::uint64_t suspended_count() override;
  std::optional<std::string> process_image(std::uint32_t pid) override;
};

// The working back-end on the platform's process table. A process is held
// (a pidfd here) when it is first looked up, by child_processes,
// process_image or an action, and every later action reaches that held
// process, so an id given to a new process is never signalled. Children come
// from the parent ids; the image is the process's executable. Refusals of
// the system are failed errors with its text. Holds of processes that have
// ended are dropped at the next look-up. Safe to call from several threads.
class ProcessTableControl final : public ProcessControl {
 public:
  ProcessTableControl();
  ~ProcessTableControl() override;
  ProcessTableControl(const ProcessTableControl&) = delete;
  ProcessTableControl& operator=(const ProcessTableControl&) = delete;

  std::vector<std::uint32_t> child_processes(std::uint32_t pid) override;
  ProcessControlResult suspend_process(std::uint32_t pid) override;
  ProcessControlResult resume_process(std::uint32_t pid) override;
  ProcessControlResult kill_process(std::uint32_t pid) override;
  std::uint64_t suspended_count() override;
  std::optional<std::string> process_image(std::uint32_t pid) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The back-end for the platform this program was built for: the working
// ProcessTableControl here, the UnsupportedPlatformSensor stub on Windows.
std::shared_ptr<ProcessControl> make_platform_process_control();

// Takes a file out of the user's reach; answers what it did as text.
class QuarantineSink {
 public:
  virtual ~QuarantineSink() = default;
  virtual Result<std::string, ProcessControlError> quarantine_file(const std::filesystem::path& path,
                                                                   std::string_view reason) = 0;
};

// The path guard's judgement: true when the path must never be moved.
using ProtectedPathTest = std::function<bool(const std::filesystem::path&)>;

// Moves files into the vault under its folder: "<name>.<unix ns>.held",
// answering "<held>|<original>|<reason>". The guard is asked first; without
// a guard every path counts as protected.
class VaultQuarantineSink final : public QuarantineSink {
 public:
  VaultQuarantineSink(std::filesystem::path folder, ProtectedPathTest is_protected);
  Result<std::string, ProcessControlError> quarantine_file(const std::filesystem::path& path,
                                                           std::string_view reason) override;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  ProtectedPathTest is_protected_;
};

}  // namespace velk::mosk
