// A fresh plane for every test: the temporary folder points into a test
// folder of its own, so the process-wide slot opens a new engine state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vantrel/sense/plane.h"
#include "velk/base/json/parse.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::sense::testing {

class FreshPlane : public ::testing::Test {
 protected:
  void SetUp() override { env.set("TEMP", dir.path().string()); }

  // Runs `f` on the plane's locked engine state.
  template <class F>
  auto locked(F&& f) {
    auto r = with_locked_plane(std::forward<F>(f));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return std::move(*r);
  }

  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env;
};

inline json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : json::Value();
}

inline const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* f = v.find(key);
  EXPECT_NE(f, nullptr) << key;
  return f != nullptr ? *f : none;
}

inline std::uint64_t number(const json::Value& v) {
  return v.is_uint() ? v.as_uint() : static_cast<std::uint64_t>(v.as_int());
}

}  // namespace velk::sense::testing
