// The fixture of end-to-end command tests that run each call through
// velk-invoke in a child process of its own and read its answer line: the
// child's environment is the fixture's to choose (child_environment), its
// standard output and error lie in the test's own folder, and the answer's
// "resolved" or "rejected" value is taken out. A test program that includes
// it defines VELK_INVOKE_PATH (the velk_invoke target's file). This
// machine's build only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

#ifndef VELK_INVOKE_PATH
#error "a test program that uses velk/testing/invoke_fixture.h defines VELK_INVOKE_PATH"
#endif

namespace velk::testing {

class InvokeTest : public ::testing::Test {
 protected:
  // The whole environment of every call's child, "NAME=value": this
  // process's unless the fixture gives its own.
  virtual std::vector<std::string> child_environment() const { return environment_without({}); }

  // Where the standard output and error of the call tagged `tag` go.
  std::filesystem::path output_path(const std::string& tag = "") const { return tmp.path() / ("out" + tag + ".txt"); }
  std::filesystem::path error_path(const std::string& tag = "") const { return tmp.path() / ("err" + tag + ".txt"); }
  // What the call tagged `tag` wrote to its standard error.
  std::string error_output(const std::string& tag = "") const { return read_file(error_path(tag)); }

  // The start of one call: velk-invoke with `args` (a command name and its
  // JSON, or "-" for lines on standard input), the fixture's environment,
  // standard input from `in` when given.
  ChildStart invoke_start(const std::vector<std::string>& args, const std::string& tag = "",
                          const std::filesystem::path& in = {}) const {
    return {VELK_INVOKE_PATH, args, child_environment(), in, output_path(tag), error_path(tag)};
  }

  // Runs the child to its end: what it wrote to its standard output, empty
  // (and a failed expectation) when it could not be started.
  std::string run(const ChildStart& start) const {
    const auto out = run_child_output(start, invoke_limit);
    EXPECT_TRUE(out.has_value()) << "could not start " << start.program;
    return out.value_or("");
  }
  std::string invoke(const std::vector<std::string>& args) const { return run(invoke_start(args)); }

  // The answer line parsed: {"resolved": ...} or {"rejected": ...}; null
  // (and a failed expectation) when it is no JSON.
  json::Value answer(const std::vector<std::string>& args) const {
    const std::string out = invoke(args);
    auto v = json::parse(out);
    EXPECT_TRUE(v.ok()) << out;
    return v.ok() ? *v : json::Value();
  }
  // The value under `how` ("resolved" or "rejected"); null (and a failed
  // expectation) when the answer has none.
  json::Value answer(const std::vector<std::string>& args, std::string_view how) const {
    const std::string out = invoke(args);
    auto v = json::parse(out);
    const json::Value* r = v.ok() ? v->find(how) : nullptr;
    EXPECT_NE(r, nullptr) << out;
    return r ? *r : json::Value();
  }
  json::Value resolved(const std::vector<std::string>& args) const { return answer(args, "resolved"); }
  // The rejection text.
  std::string rejected(const std::vector<std::string>& args) const {
    const json::Value r = answer(args, "rejected");
    return r.is_string() ? r.as_string() : "";
  }

  // How long one call may run before it is killed.
  std::chrono::milliseconds invoke_limit = std::chrono::minutes(3);
  TempDir tmp;
};

}  // namespace velk::testing
