// The auto-respond decision for one path that looks harmful: may it run, and
// is it contained.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/service.h"
#include "vantrel/engine/scan_outcome.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk {

struct ScanLookups;  // scanning/rules/rules.h

// --- Quarantine (the quarantine subsystem implements this) -------------------

struct QuarantineMoveResult {
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string command = "quarantine_move";
  std::optional<std::string> batch_id;
  std::uint64_t bytes_moved = 0;
};

class QuarantineService {
 public:
  virtual ~QuarantineService() = default;
  // True when the quarantine path guard refuses the path.
  virtual bool is_protected_path(std::string_view path) = 0;
  // The quarantine root; a set's folder is the root joined with its id.
  virtual std::filesystem::path quarantine_root() = 0;
  virtual QuarantineMoveResult batch_move(const std::vector<std::string>& paths, std::string_view module,
                                          std::string_view reason) = 0;
};

// --- The engine's decision for one file -----------------------------------------

class DetectionEngine {
 public:
  virtual ~DetectionEngine() = default;
  virtual Result<ScanOutcome> scan(const std::filesystem::path& path) = 0;
  // The version of the definitions the engine judges with: it changes
  // whenever they are swapped, so that a decision kept from an earlier
  // verdict is not reused after it.
  virtual std::uint64_t definitions_version() { return 0; }
};

template <>
QuarantineService& default_service<QuarantineService>();
template <>
DetectionEngine& default_service<DetectionEngine>();

// The services in use: the product's own, or test doubles installed with
// velk::ScopedOverride.
inline QuarantineService& quarantine_service() { return service<QuarantineService>(); }
inline DetectionEngine& detection_engine() { return service<DetectionEngine>(); }

// The quarantine root, as the quarantine subsystem resolves it
// (paths::quarantine_root).
std::filesystem::path default_quarantine_root();

struct RespondOutcome {
  std::string path;
  bool detection = false;
  std::string execution = "allow";
  std::vector<std::uint32_t> terminated_pids;
  bool quarantined = false;
  std::optional<std::string> vault_sha256;
  std::vector<std::string> persistence_removed;
  std::vector<std::string> persistence_reported;
  std::vector<std::string> persistence_refused;
  bool dacl_applied = false;
  bool restored = false;
  bool safe_state = false;
  std::string detail;
};

std::string respond_outcome_json(const RespondOutcome& outcome);

RespondOutcome respond_to_detection(const std::filesystem::path& path);
RespondOutcome auto_contain(const std::filesystem::path& path, std::string_view reason);

bool is_system_or_forbidden_path(const std::filesystem::path& path);
// Explicit (true/false) or a failure text.
Result<bool> classify_respond_target(const std::filesystem::path& path);

// What made a file a detection: the first rule hit, or the engine's
// prevention (its reason as the rule, "engine" as the family).
struct DetectionCause {
  std::string rule;
  std::string family;
  std::optional<std::string> rule_author;
};
// classify_respond_target, also naming the cause: nothing when the file is
// no explicit detection.
Result<std::optional<DetectionCause>> classify_respond_detection(const std::filesystem::path& path);
// The same with the scan's lookups read once by the caller (a walk over
// many files).
Result<std::optional<DetectionCause>> classify_respond_detection(const std::filesystem::path& path,
                                                                 const ScanLookups& lookups);
bool apply_protected_dacl(const std::filesystem::path& path);

std::string normalize_command_path(std::string_view text);
bool same_command_path(std::string_view a, std::string_view b);

// Run values of `reg query` output that launch `target`, as "run_key:<name>".
std::vector<std::string> run_entries_launching(std::string_view reg_output, std::string_view target);
// A command split into words (quotes group and are dropped, no escapes).
std::vector<std::string> split_command_words(std::string_view command);

// The Windows-root list (built once) and the protected operating-system path
// test against it that the pre-execution gate applies too: entries of
// System32, SysWOW64, WinSxS, SystemApps and Servicing below a Windows root,
// and explorer.exe in it (velk/preexec/policy.h).
std::vector<std::string> windows_roots();
bool is_under_windows_root(std::string_view path);

RespondOutcome respond_outcome_allow(std::string path, std::string detail);
RespondOutcome respond_detect_only(std::string path);

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::RespondOutcome> {
  using T = velk::RespondOutcome;
  static constexpr std::string_view name = "RespondOutcome";
  static constexpr auto fields = std::tuple{field("path", &T::path),
                                            field("detection", &T::detection),
                                            field("execution", &T::execution),
                                            field("terminatedPids", &T::terminated_pids),
                                            field("quarantined", &T::quarantined),
                                            nullable_field("vaultSha256", &T::vault_sha256),
                                            field("persistenceRemoved", &T::persistence_removed),
                                            field("persistenceReported", &T::persistence_reported),
                                            field("persistenceRefused", &T::persistence_refused),
                                            field("daclApplied", &T::dacl_applied),
                                            field("restored", &T::restored),
                                            field("safeState", &T::safe_state),
                                            field("detail", &T::detail)};
};
