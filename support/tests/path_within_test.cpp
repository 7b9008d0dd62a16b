#include "support/path_within.h"

#include <gtest/gtest.h>

namespace {

TEST(PathWithin, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  } cases[] = {
      {"/q/set/a", "/q", true},   {"/q", "/q", true},        {"/q", "/q/", true},
      {"/q/set", "/q/", true},    {"/qq/set", "/q", false},  {"/", "/q", false},
      {"/q", "/q/set", false},    {"q/a", "/q", false},
  };
  for (const auto& c : cases) EXPECT_EQ(velk::path_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

}  // namespace
