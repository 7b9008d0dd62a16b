// The owner-only access: the Windows access-list texts and their check, and
// this machine's permission-bit rule through the file security facility.
#include "ossarine/acl.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_file_security.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::ossarine {
namespace {

namespace fs = std::filesystem;
using K = OssarineError::Kind;

// The user in the pure text tests. The last refused list below names a user ending in 10011 where
// this one ends in 1001, so a match by prefix would let the wrong user through.
constexpr const char* kSid = "S-1-5-21-1-2-3-1001";

TEST(OwnerOnlyAcl, TheTwoTexts) {
  // With true, the form used for folders, each entry carries OICI so that files and folders made
  // inside inherit it; with false the flags field stays empty. The P after D: keeps the parent's
  // entries out.
  EXPECT_EQ(owner_only_sddl(kSid, true), "D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)");
  EXPECT_EQ(owner_only_sddl(kSid, false), "D:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)");
}

TEST(OwnerOnlyAcl, CheckOfAnAccessListReadBack) {
  struct Case {
    const char* sddl;
    bool passes;
  };
  // The passing lists show the room allowed: letter case is ignored, SYSTEM may be written SY or
  // S-1-5-18, and Administrators (BA) may have an entry as well.
  const Case cases[] = {
      {"D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)", true},
      {"d:p(a;;fa;;;s-1-5-21-1-2-3-1001)(a;;fa;;;s-1-5-18)", true},
      {"D:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)(A;;FA;;;BA)", true},
      {"D:(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)", false},                   // not protected
      {"D:P(A;;FA;;;SY)", false},                                               // no user
      {"D:P(A;;FA;;;S-1-5-21-1-2-3-1001)", false},                              // no SYSTEM
      {"D:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)(A;;FR;;;WD)", false},      // Everyone
      {"D:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)(A;;FR;;;S-1-1-0)", false}, // Everyone by number
      {"D:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)(A;;FR;;;BU)", false},      // Users
      {"D:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)(A;;FR;;;S-1-5-32-545)", false},
      {"D:P(A;;FA;;;S-1-5-21-1-2-3-10011)(A;;FA;;;SY)", false},                 // another user
  };
  for (const Case& c : cases) EXPECT_EQ(owner_only_sddl_passes(c.sddl, {kSid}), c.passes) << c.sddl;
}

TEST(OwnerOnlyAcl, WindowsFormGoesThroughTheAccessList) {
  velk::testing::TempDir dir;
  velk::testing::write_file(dir / "f", "x");
  platform::testing::FakeFileSecurity security;
  // Selecting the descriptor form sends the apply and verify calls down the Windows route on
  // whatever machine runs the test.
  security.set_form(platform::AccessForm::Descriptors);
  ScopedOverride<platform::FileSecurity> use(security);
  ASSERT_TRUE(apply_owner_only_acl(dir.path()).ok());
  ASSERT_TRUE(apply_owner_only_acl(dir / "f").ok());
  const auto applied = security.applied();
  ASSERT_EQ(applied.size(), 2u);
  // The prefix is compared and the rest of the user's number left open, since it depends on the
  // account that runs the test.
  EXPECT_TRUE(applied[0].sddl.starts_with("D:P(A;OICI;FA;;;S-1-22-1-")) << applied[0].sddl;
  EXPECT_TRUE(applied[1].sddl.starts_with("D:P(A;;FA;;;S-1-22-1-")) << applied[1].sddl;
  // Plants a list that lacks the user and lets Everyone read, to show that the verify call judges
  // what it reads back and not what was applied earlier.
  security.set_sddl(dir / "f", "D:P(A;;FA;;;SY)(A;;FR;;;WD)");
  auto refused = verify_owner_only_acl(dir / "f");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, K::StoragePolicyFailure);
}

TEST(OwnerOnlyAcl, ModeBitsHere) {
  velk::testing::TempDir dir;
  const fs::path file = dir / "f";
  velk::testing::write_file(file, "x");
  // Starting from full access for all means that 0600 can only be the work of the apply call.
  fs::permissions(file, fs::perms::all);
  ASSERT_TRUE(apply_owner_only_acl(file).ok());
  EXPECT_EQ(velk::testing::mode_of(file) & 0777, 0600u);
  ASSERT_TRUE(apply_owner_only_acl(dir.path()).ok());
  EXPECT_EQ(velk::testing::mode_of(dir.path()) & 0777, 0700u);
  // One extra bit is enough for a refusal: the modes tried are 0640 and 0602.
  for (fs::perms extra : {fs::perms::group_read, fs::perms::others_write}) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | extra);
    auto refused = verify_owner_only_acl(file);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, K::StoragePolicyFailure);
  }
  // A path that does not exist must not count as owner-only; the kind of error is left open.
  auto missing = verify_owner_only_acl(dir / "none");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace velk::ossarine
