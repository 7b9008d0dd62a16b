#include "care/software/software.h"

#include <gtest/gtest.h>

namespace velk::care {
namespace {

TEST(SoftwareInventory, PublisherOfTheVendor) {
  EXPECT_TRUE(is_platform_signer(" Microsoft Corporation "));
  EXPECT_FALSE(is_platform_signer("Contoso"));
}

}  // namespace
}  // namespace velk::care
