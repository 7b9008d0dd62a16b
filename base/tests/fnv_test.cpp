#include "velk/base/fnv.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

// Published FNV-1a 64 test vectors, and a byte above 0x7F (which must be
// taken unsigned).
TEST(Fnv1a64, KnownVectorsAndHighBytes) {
  static_assert(fnv1a64("") == 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(fnv1a64("\xff"), (0xcbf29ce484222325ULL ^ 0xffULL) * 0x100000001b3ULL);
  EXPECT_EQ(fnv1a64_update(fnv1a64("foo"), "bar"), fnv1a64("foobar"));
}

}  // namespace
}  // namespace velk
