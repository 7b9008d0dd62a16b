// A test fixture that calls velk-invoke one process a call and reads its
// answer line; a fixture says how the child is started.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/testing/child_process.h"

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
