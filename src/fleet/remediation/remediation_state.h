// The process-wide state behind the local fleet-remediation commands: host
// isolation (the address it keeps reachable, the executor, the current
// state), an I/O-velocity tracker with its two thresholds, the folder guard
// and the snapshot controller's freeze folder.
//
// Everything that can change sits behind a lock that stays broken once a
// holder left it by an exception; a command that needs a broken part gives
// up with the lock's name and " lock poisoned". Lock order: the isolation
// exec lock may be held while the isolation-state lock is taken, never the
// other way round; the other three are taken alone.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protection/ransomware/io_velocity.h"
#include "vantrel/engine/records.h"
#include "velk/base/result.h"

namespace velk::fleet {

// A lock whose failure text names it: "<name> lock poisoned".
template <class T>
class PoisonableLock {
 public:
  using Guard = typename engine::EngineLock<T>::Guard;

  template <class... A>
  explicit PoisonableLock(std::string_view name, A&&... a) : name_(name), inner_(std::forward<A>(a)...) {}

  velk::Result<Guard> lock() {
    auto g = inner_.lock();
    if (!g.ok()) return velk::err(std::string(name_) + " lock poisoned");
    return std::move(g).value();
  }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
  engine::EngineLock<T> inner_;
};

// An IPv4 or IPv6 address with a port.
struct IpSocketAddress {
  std::variant<std::array<std::uint8_t, 4>, std::array<std::uint16_t, 8>> ip;
  std::uint16_t port = 0;
  // "127.0.0.1", "2001:db8::1" (RFC 5952 form).
  std::string ip_text() const;
  // "127.0.0.1:8443", "[2001:db8::1]:8443".
  std::string text() const;
  bool operator==(const IpSocketAddress&) const = default;
};

enum class IsolationState : std::uint8_t { Open = 0, Isolated = 1, Unavailable = 2 };

// "open", "isolated", "unavailable".
std::string_view isolation_state_word(IsolationState s);

// Runs the commands that apply or remove the isolation rules.
class IsolationExecutor {
 public:
  virtual ~IsolationExecutor() = default;
  // Runs one program with its arguments; the success text is not used.
  virtual velk::Result<std::string> exec(std::string_view program, std::span<const std::string> args) = 0;
  // Whether this executor may apply network rules; callers ask before any
  // exec and run nothing when it answers false.
  virtual bool is_privileged() const = 0;
};

// Refuses every command, naming only the program.
class RefusingIsolationExecutor final : public IsolationExecutor {
 public:
  velk::Result<std::string> exec(std::string_view program, std::span<const std::string> args) override;
  bool is_privileged() const override { return false; }
};

inline constexpr std::uint16_t kDefaultC2Port = 8443;

struct HostIsolationControl {
  // 127.0.0.1:8443, a RefusingIsolationExecutor, state open, both locks free.
  HostIsolationControl();

  // Written once, here; read without a lock.
  const IpSocketAddress c2_address;
  PoisonableLock<std::unique_ptr<IsolationExecutor>> executor;
  PoisonableLock<IsolationState> state;
};

// The isolation state as a status read shows it: unavailable when the
// isolation-state lock is broken.
IsolationState read_isolation_state(HostIsolationControl& control);

struct FolderGuard {
  std::vector<std::filesystem::path> protected_roots;
  std::vector<std::filesystem::path> allowlist;
  bool live_enforcement = false;
};

struct SnapshotController {
  std::filesystem::path freeze_dir;
};

struct FleetRemediationState {
  // The defaults, from the environment as it is now. Touches nothing on disk.
  FleetRemediationState();

  HostIsolationControl isolation;
  PoisonableLock<ransomware::IoVelocityTracker> io_velocity;
  PoisonableLock<FolderGuard> folder_guard;
  PoisonableLock<SnapshotController> snapshot_controller;
};

// HOME when it is set (even to nothing), else USERPROFILE, else ".".
std::filesystem::path fleet_home_dir();

// The one record of this process, built by the first caller; callers that
// arrive meanwhile wait for it. It lives until the process ends.
FleetRemediationState& fleet_remediation_state();

}  // namespace velk::fleet
