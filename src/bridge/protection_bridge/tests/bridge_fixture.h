// A bridge test: private bridge, resident and findings folders, a fresh
// bridge state per test, and the host's folders with a chosen "system"
// location that the path guard protects.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/protection_bridge/bridge_state.h"
#include "velk/base/scoped_override.h"
#include "velk/platform/folders.h"
#include "fake_folders.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::bridge {

namespace fs = std::filesystem;

// "YYYY-MM-DDTHH:MM:SS" + an optional fraction of 3, 6 or 9 digits + "+00:00".
inline bool is_evidence_time(std::string_view t) {
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > t.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  if (t.size() < 25 || !digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2) ||
      t[10] != 'T' || !digits(11, 2) || t[13] != ':' || !digits(14, 2) || t[16] != ':' || !digits(17, 2)) {
    return false;
  }
  std::size_t at = 19;
  if (t[at] == '.') {
    std::size_t n = 0;
    while (at + 1 + n < t.size() && t[at + 1 + n] >= '0' && t[at + 1 + n] <= '9') ++n;
    if (n != 3 && n != 6 && n != 9) return false;
    at += 1 + n;
  }
  return t.substr(at) == "+00:00";
}

// The fields of one evidence line (without its line feed), or nothing when
// it is not {"ts":…,"kind":…,"summary":…} in that order.
struct EvidenceLine {
  std::string ts, kind, summary;
};
std::optional<EvidenceLine> parse_evidence_line(std::string_view line);
// Every line of the log; a line that does not parse fails the test.
std::vector<EvidenceLine> evidence_lines(const fs::path& log);

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELK_AV_BRIDGE_ROOT", bridge().string());
    env_.set("VELK_RESIDENT_RUNTIME", (tmp_.path() / "resident").string());
    env_.set("OSTEL_SECURITY_FINDINGS_ROOT", (tmp_.path() / "findings").string());
    env_.set("OSTEL_QUARANTINE_ROOT", (tmp_.path() / "ostel-quarantine").string());
    folders_.set_system_locations({system_folder()});
    fs::create_directories(system_folder());
    fs::create_directories(files());
    testing::reset_bridge();
  }
  void TearDown() override { testing::reset_bridge(); }

  fs::path bridge() const { return tmp_.path() / "bridge"; }
  fs::path files() const { return tmp_.path() / "files"; }
  fs::path system_folder() const { return tmp_.path() / "sys"; }
  fs::path evidence() const { return bridge() / std::string(kEvidenceFileName); }
  std::string put(const std::string& name, const std::string& bytes) const {
    const fs::path p = files() / name;
    velk::testing::write_file(p, bytes);
    return p.string();
  }
  std::string clean_file(const std::string& name = "clean.txt") const { return put(name, "just some words\n"); }
  std::string eicar_file(const std::string& name = "eicar.com") const { return put(name, velk::testing::eicar()); }
  BridgeCounters counters() {
    auto a = lock_bridge();
    EXPECT_TRUE(a.ok());
    return a.ok() ? (*a)->counters : BridgeCounters{};
  }

  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_;
  platform::testing::FakeFolders folders_{tmp_.path() / "known"};
  ScopedOverride<platform::Folders> use_folders_{folders_};
};

}  // namespace velk::bridge
