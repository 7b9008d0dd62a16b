// A runner's answer parsed from JSON text, for the check readers' tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "shell/process_runner/powershell_runner.h"
#include "velk/base/json/parse.h"

namespace velk::posture {

inline Result<JsonValue> answer(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? Result<JsonValue>(std::move(*v)) : Result<JsonValue>(err("bad fixture"));
}

}  // namespace velk::posture
