// Fixtures of the device-assurance end-to-end tests: every command runs
// through velk-invoke, one process a command, and its answer line is read.
// DeviceAssuranceInvoke starts it on a store in a temporary folder, as a new
// user would meet it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/base/json/value.h"
#include "velk/base/strings.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_fixture.h"

namespace velk::testing::device_assurance {

namespace fs = std::filesystem;
using velk::json::Value;

inline constexpr const char* kCreate =
    R"({"request":{"purpose":"purchase_evaluation","technician":"T",)"
    R"("identity":{"manufacturer":" Acme ","model":"Book 14","serialPublic":"SN-77AB"}}})";

inline std::string this_year() {
  const auto now = std::chrono::system_clock::now();
  const auto days = std::chrono::floor<std::chrono::days>(now);
  return std::to_string(static_cast<int>(std::chrono::year_month_day(days).year()));
}

class DeviceAssuranceInvoke : public velk::testing::InvokeTest {
 protected:
  std::vector<std::string> child_environment() const override {
    std::vector<std::string> env = velk::testing::environment_without({"OSTEL_DEVICE_ASSURANCE_ROOT="});
    env.push_back("OSTEL_DEVICE_ASSURANCE_ROOT=" + root().string());
    return env;
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    const std::string log = velk::testing::read_file(root() / "passport_events.jsonl");
    for (std::string_view l : velk::split(log, '\n')) {
      if (!l.empty()) lines.emplace_back(l);
    }
    return lines;
  }
  fs::path root() const { return tmp.path() / "store"; }
};

}  // namespace velk::testing::device_assurance
