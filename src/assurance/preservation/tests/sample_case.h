// The one case the preservation tests work on, saved into the store in use.
#pragma once

#include <gtest/gtest.h>

#include "assurance/case_store/case_store.h"

namespace velk::assurance {

inline constexpr std::string_view kSampleCaseId = "VELK-2030-000001";

inline void save_sample_case() {
  DeviceCase c;
  c.caseId = std::string(kSampleCaseId);
  c.createdAt = c.updatedAt = "2030-03-01T09:00:00+00:00";
  c.technician = "Tech";
  c.identity.internalKey = "acme|book|sn1";
  c.status = CaseStatus::DecisionRequired;
  auto lock = lock_store();
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(save_case(*lock, c).ok());
}

}  // namespace velk::assurance
