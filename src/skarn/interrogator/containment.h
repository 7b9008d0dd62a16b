// The backends through which a contained check reaches a process: the
// contained-check backend (pause, resume, run a contained copy against a set
// of stimuli) and the injection backend, and the stub that implements both on
// Windows, where no process is paused, copied or written to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::skarn {

// How real a backend is, as the status records report it.
enum class SandboxSupport : std::uint8_t { Real = 0, Mock = 1, Stub = 2 };

// One stimulus of a contained check.
struct ScratchFile {
  std::string relative_path;
};
struct StdinRecord {
  std::string channel;
  std::string bytes;
};
struct EmptyStimulus {};
struct ClockShift {
  std::uint64_t shift_ms = 0;
};
using Stimulus = std::variant<ScratchFile, StdinRecord, EmptyStimulus, ClockShift>;

// How a contained copy reacted; codes 4 to 6 are the hostile classes.
enum class ReactionClass : std::uint8_t {
  CleanFailure = 0,
  Ignored = 1,
  RetryLoop = 2,
  AlternatePath = 3,
  SelfModification = 4,
  PersistenceAttempt = 5,
  ObfuscationResponse = 6,
};

struct Reaction {
  ReactionClass reaction_class = ReactionClass::Ignored;
  std::string detail;
  // Two values of the backend's own; the judgement reads only the class.
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

// What a contained copy did: its reactions in the order observed, how long
// it ran, and whether it reported an escape from its containment.
struct CheckObservation {
  std::vector<Reaction> reactions;
  std::uint64_t duration_ms = 0;
  bool escape_reported = false;
};

// Pauses, resumes and copies processes for the contained checks. Safe to
// call from any thread; callers serialise through the controller's lock,
// except the release of a held process, which calls resume_target with no
// lock of its own held.
class ContainmentBackend {
 public:
  virtual ~ContainmentBackend() = default;
  virtual std::string backend_name() const = 0;
  virtual SandboxSupport support_level() const = 0;
  // Pauses the live process before a check; the error text otherwise.
  virtual Status suspend_target(std::uint32_t pid) = 0;
  // Resumes a paused process; the error text otherwise.
  virtual Status resume_target(std::uint32_t pid) = 0;
  // Runs the stimuli against a contained copy within `budget_ms`.
  virtual Result<CheckObservation> run_contained_copy(std::uint32_t pid, const std::vector<Stimulus>& stimuli,
                                                      std::uint64_t budget_ms) = 0;
};

// Writes into a contained copy. Nothing in this release calls it.
class InjectionBackend {
 public:
  virtual ~InjectionBackend() = default;
  virtual std::string backend_name() const = 0;
  virtual SandboxSupport support_level() const = 0;
  // Writes `bytes` into the process; answers what it did.
  virtual std::string inject(std::uint32_t pid, std::string_view bytes) = 0;
  virtual bool is_stub() const = 0;
  // Lets go of whatever the backend holds.
  virtual void release() = 0;
};

inline constexpr std::string_view kPlatformStubBackendName = "platform_stub";

// The Windows backend of both interfaces: it changes nothing and says so.
// Its texts begin with its platform label ("windows").
class PlatformStubBackend final : public ContainmentBackend, public InjectionBackend {
 public:
  explicit PlatformStubBackend(std::string platform_label = "windows") : platform_label_(std::move(platform_label)) {}

  std::string backend_name() const override { return std::string(kPlatformStubBackendName); }
  SandboxSupport support_level() const override { return SandboxSupport::Stub; }
  // Fails for every pid: "<label> interrogation backend is a stub; no session can run".
  Status suspend_target(std::uint32_t pid) override;
  // Succeeds at once for every pid.
  Status resume_target(std::uint32_t pid) override;
  // Fails with "stub backend".
  Result<CheckObservation> run_contained_copy(std::uint32_t pid, const std::vector<Stimulus>& stimuli,
                                              std::uint64_t budget_ms) override;
  // Writes nothing: "<label> injection backend is a stub; no bytes were written".
  std::string inject(std::uint32_t pid, std::string_view bytes) override;
  bool is_stub() const override { return true; }
  void release() override {}

  const std::string& platform_label() const { return platform_label_; }

 private:
  std::string platform_label_;
};

}  // namespace velk::skarn

template <>
struct velk::json::EnumWords<velk::skarn::SandboxSupport> {
  using E = velk::skarn::SandboxSupport;
  static constexpr std::string_view name = "SandboxSupport";
  static constexpr std::array words = {std::pair{E::Real, std::string_view{"real"}},
                                       std::pair{E::Mock, std::string_view{"mock"}},
                                       std::pair{E::Stub, std::string_view{"stub"}}};
};
