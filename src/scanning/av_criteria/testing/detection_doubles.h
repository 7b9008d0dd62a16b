// Test doubles for the scans that end in the auto-respond decision: a
// quarantine that moves files into <root>/batch-N/, an engine that answers
// what it is told, and a fixture whose program folder holds a rule matching
// "velk-marker".
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_file_security.h"
#include "fake_process_identity.h"
#include "protection/resident/resident_bootstrap.h"
#include "scanning/av_criteria/respond.h"
#include "scanning/rules/rules.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::testing {

// Files the Nth move under batch-N and answers that same id. Module and reason are ignored and
// just the first path is moved; an empty list makes at(0) throw.
class MovingQuarantine final : public QuarantineService {
 public:
  explicit MovingQuarantine(std::filesystem::path root) : root_(std::move(root)) {}
  bool is_protected_path(std::string_view) override { return false; }
  std::filesystem::path quarantine_root() override { return root_; }
  QuarantineMoveResult batch_move(const std::vector<std::string>& paths, std::string_view,
                                  std::string_view) override {
    // Recorded before the folder is named, so the size is already 1 for the first file and both
    // the folder and the answered id read batch-1.
    moved.push_back(paths.at(0));
    const std::filesystem::path set = root_ / ("batch-" + std::to_string(moved.size()));
    std::filesystem::create_directories(set);
    // This overload throws when the source is gone, so such a move ends the test instead of
    // answering ok = false.
    std::filesystem::rename(paths.at(0), set / std::filesystem::path(paths.at(0)).filename());
    QuarantineMoveResult r;
    r.ok = true;
    r.batch_id = "batch-" + std::to_string(moved.size());
    return r;
  }
  std::vector<std::string> moved;

 private:
  std::filesystem::path root_;
};

// A set failure wins over outcome, and calls counts failed scans too, so a test can prove the
// engine was not consulted.
class ToldEngine final : public DetectionEngine {
 public:
  Result<ScanOutcome> scan(const std::filesystem::path&) override {
    ++calls;
    if (failure) return err(*failure);
    return outcome;
  }
  ScanOutcome outcome = ScanClean{};
  std::optional<std::string> failure;  // set: every scan fails with this text
  int calls = 0;
};

inline constexpr const char* kMarkerRule =
    "rule Marker { meta: family = \"TestFamily\" author = \"tester\" strings: $a = \"velk-marker\" condition: $a }";

class DetectionFixture : public ::testing::Test {
 protected:
  // The environment is set before the preferences are written, because auto_quarantine(false) must
  // land in the temp folder's file. Tests therefore start in detect-only mode and opt in to moves.
  void SetUp() override {
    identity_.executable = tmp_.path() / "bin" / "ostel";
    write_file(tmp_ / "bin" / "yara-rules" / "r.yar", kMarkerRule);
    env_.set("VELK_SCAN_EXT_DIR", (tmp_.path() / "scan-ext").string());
    env_.set("VELK_RESIDENT_PREFS", (tmp_.path() / "resident-prefs.json").string());
    env_.set("VELK_RESIDENT_RUNTIME", (tmp_.path() / "runtime").string());
    env_.set("LOCALAPPDATA", (tmp_.path() / "local").string());
    env_.set("OSTEL_QUARANTINE_ROOT", (tmp_.path() / "quarantine").string());
    velk::testing::reset_rules_slot();
    runner_.set_check_allowlist(false);
    auto_quarantine(false);
  }
  void TearDown() override { velk::testing::reset_rules_slot(); }
  // The disclosure is accepted either way, so the two modes differ in the one flag. A failed
  // ASSERT here leaves just this helper; the test body goes on.
  void auto_quarantine(bool on) {
    ResidentPrefs prefs;
    prefs.disclosure_accepted = true;
    prefs.background_auto_quarantine = on;
    ASSERT_TRUE(write_resident_prefs(prefs).ok());
  }

  // Declaration order matters: tmp_ comes first because later members build paths from it, and
  // each fake precedes its override so that the override is undone before the fake is destroyed.
  TempDir tmp_;
  ScopedEnv env_;
  platform::testing::FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> identity_override_{identity_};
  MovingQuarantine quarantine_{tmp_.path() / "quarantine"};
  ScopedOverride<QuarantineService> quarantine_override_{quarantine_};
  ToldEngine engine_;
  ScopedOverride<DetectionEngine> engine_override_{engine_};
  FakeProgramRunner runner_;
  ScopedOverride<ProgramRunner> runner_override_{runner_};
  platform::testing::FakeFileSecurity security_;
  ScopedOverride<platform::FileSecurity> security_override_{security_};
};

}  // namespace velk::testing
