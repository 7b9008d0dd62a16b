#include <gtest/gtest.h>

#include "assurance/case_model/device_case.h"

namespace velk::assurance {
namespace {

TEST(DeviceCaseTest, MinimalCaseReads) {
  auto c = deserialize_device_case(
      R"({"schemaVersion":1,"caseId":"VELK-2030-000001","createdAt":"a","updatedAt":"a","status":"draft",)"
      R"("purpose":"other","identity":{"manufacturer":"M","model":"X","serialPublic":"S"}})");
  ASSERT_TRUE(c.ok()) << c.error();
}

}  // namespace
}  // namespace velk::assurance
