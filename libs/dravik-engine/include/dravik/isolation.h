// Host isolation: the firewall command sets of each platform, the isolation
// record with its deadline, and its timed release. No command of this
// system creates a record; the release behaves as below whenever one exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velk/base/result.h"
#include "velk/mosk/action_journal.h"

namespace velk::dravik {

inline constexpr std::uint8_t kIsolationLinux = 0;
inline constexpr std::uint8_t kIsolationWindows = 1;

struct IsolationCommand {
  std::string program;
  std::vector<std::string> arguments;
  std::optional<std::string> standard_input;
  bool operator==(const IsolationCommand&) const = default;
};

struct IsolationCommandSets {
  std::vector<IsolationCommand> apply;
  std::vector<IsolationCommand> release;
};

// 0 Linux (nft), 1 Windows (netsh), any other macOS (pfctl); one command each.
IsolationCommandSets host_isolation_commands(std::uint8_t platform);

// Runs one firewall command.
class IsolationRunner {
 public:
  virtual ~IsolationRunner() = default;
  virtual Status run(const IsolationCommand& command) = 0;
};

inline constexpr const char* kIsolationEnableVariable = "VELK_DRAVIK_ISOLATION_ENABLE";

// The program runner behind the firewall commands. It runs nothing unless
// isolation was enabled explicitly (the variable above set to "1") and the
// process is privileged; the program is looked up in the system folders
// only ("nft" as /usr/sbin/nft or /sbin/nft, "pfctl" as /sbin/pfctl,
// "netsh" in the Windows system folder).
class LauncherIsolationRunner final : public IsolationRunner {
 public:
  Status run(const IsolationCommand& command) override;
};

struct IsolationRecord {
  std::mutex lock;
  std::uint8_t platform = kIsolationLinux;
  std::chrono::steady_clock::time_point deadline;
  bool released = false;
  std::shared_ptr<IsolationRunner> runner;
};

// The isolation part of release_expired: once the deadline has passed, runs
// the release commands in order (stopping at the first failure, which is the
// result and leaves the record active), then marks the record released and
// journals "host_isolation_released" (pid 0, detail "timeout", ts `now_ms`).
// A released record runs and journals nothing more.
Status expire_isolation(IsolationRecord& record, mosk::ActionJournal& journal, std::uint64_t now_ms);

}  // namespace velk::dravik
