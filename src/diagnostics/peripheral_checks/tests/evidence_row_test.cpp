// A fresh evidence row as the checklist stores it.
#include <gtest/gtest.h>

#include "diagnostics/peripheral_checks/peripheral_check.h"

namespace velk::diagnostics {
namespace {

// Compares the full text, so a key that is dropped, renamed or moved fails. The two rows differ in
// the permission: null when none is given, the plain string otherwise.
TEST(EvidenceRow, FreshRowsWriteAllSixKeys) {
  EXPECT_EQ(json::encode(new_evidence_row("usb_ports", "USB port enumeration", std::nullopt)),
            R"({"testId":"usb_ports","label":"USB port enumeration","result":"notTested","note":"",)"
            R"("updatedAt":"","requiresPermission":null})");
  EXPECT_EQ(json::encode(new_evidence_row("camera_preview", "Camera preview", "camera")),
            R"({"testId":"camera_preview","label":"Camera preview","result":"notTested","note":"",)"
            R"("updatedAt":"","requiresPermission":"camera"})");
  // The round trip shows that decoding accepts the empty note and time of a fresh row and restores
  // an equal record.
  auto back = json::decode_text<EvidenceRow>(json::encode(new_evidence_row("mic", "Mic", "microphone")));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, new_evidence_row("mic", "Mic", "microphone"));
}

}  // namespace
}  // namespace velk::diagnostics
