/*
 * Pins the text form of a process-control error, a kind prefix, a colon and the detail, and shows
 * that equality looks at the kind too.
 */
#include "velk/mosk/process_control_error.h"

#include <gtest/gtest.h>

namespace velk::mosk {
namespace {

TEST(ProcessControlError, DisplaysKindPrefixThenDetail) {
  const auto unsupported = ProcessControlError::unsupported("process suspend is not built for this platform");
  EXPECT_EQ(unsupported.kind(), ProcessControlError::Kind::Unsupported);
  EXPECT_EQ(unsupported.display(), "unsupported: process suspend is not built for this platform");

  const auto failed = ProcessControlError::failed("protected path");
  EXPECT_EQ(failed.kind(), ProcessControlError::Kind::Failed);
  EXPECT_EQ(failed.display(), "failed: protected path");

  // An empty detail keeps the colon and the trailing space.
  EXPECT_EQ(ProcessControlError::failed("").display(), "failed: ");
  // The details are equal, so the kind alone makes these differ.
  EXPECT_NE(ProcessControlError::failed("x"), ProcessControlError::unsupported("x"));
}

}  // namespace
}  // namespace velk::mosk
