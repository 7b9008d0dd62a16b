// Fixtures of the device-assurance end-to-end tests: every command runs
// through velk-invoke, one process a command, and its answer line is read.
// InvokeTest leaves to the fixture how the child is started;
// DeviceAssuranceInvoke starts it on a store in a temporary folder, as a new
// user would meet it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/base/strings.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::testing {

class InvokeTest : public ::testing::Test {
 protected:
  virtual ChildStart start(const std::vector<std::string>& args, const std::string& tag) = 0;

  std::string invoke(const std::vector<std::string>& args) {
    const auto out = run_child_output(start(args, ""), std::chrono::minutes(3));
    EXPECT_TRUE(out.has_value());
    return out.value_or("");
  }
  // The value under "resolved" or "rejected" of the answer.
  json::Value answer(const std::vector<std::string>& args, std::string_view how) {
    const std::string out = invoke(args);
    auto v = json::parse(out);
    const json::Value* r = v.ok() ? v->find(how) : nullptr;
    EXPECT_NE(r, nullptr) << out;
    return r ? *r : json::Value();
  }
  json::Value resolved(const std::vector<std::string>& args) { return answer(args, "resolved"); }
  // The rejection text.
  std::string rejected(const std::vector<std::string>& args) {
    const json::Value r = answer(args, "rejected");
    return r.is_string() ? r.as_string() : "";
  }
};

}  // namespace velk::testing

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
  velk::testing::ChildStart start(const std::vector<std::string>& args, const std::string& tag) override {
    std::vector<std::string> env = velk::testing::environment_without({"OSTEL_DEVICE_ASSURANCE_ROOT="});
    env.push_back("OSTEL_DEVICE_ASSURANCE_ROOT=" + root().string());
    return {VELK_INVOKE_PATH, args, env, {}, tmp.path() / ("out" + tag), tmp.path() / ("err" + tag)};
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
  velk::testing::TempDir tmp;
};

}  // namespace velk::testing::device_assurance
