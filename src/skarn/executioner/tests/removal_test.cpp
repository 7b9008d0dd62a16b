// The Windows removal backend ends nothing and names why; the removal
// status is fixed.
#include "skarn/executioner/removal.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_process_identity.h"
#include "velk/base/scoped_override.h"

namespace velk::skarn {
namespace {

TEST(WindowsRemovalBackend, AnswersProtectedOrNotAvailable) {
  platform::testing::FakeProcessIdentity identity;
  identity.pid_value = 4000;
  // Makes 4000 count as this process while the override lives. The identity is declared first, so
  // it is destroyed last and the override never refers to a dead object.
  ScopedOverride<platform::ProcessIdentity> use_identity(identity);
  WindowsRemovalBackend backend;
  EXPECT_EQ(backend.end_by_pid(0), kRemovalProtected);
  EXPECT_EQ(backend.end_by_pid(1), kRemovalProtected);
  EXPECT_EQ(backend.end_by_pid(4000), kRemovalProtected);
  // Without an image there is nothing further to check, so an ordinary pid gets the
  // nothing-to-act-on text here, while the image form below answers that removal is not available.
  EXPECT_EQ(backend.end_by_pid(4242), kRemovalNothingToActOn);

  struct Case {
    std::uint32_t pid;
    const char* image;
    std::string_view answer;
  };
  // The drive letter stays in the compared path: "d:/windows/system32/tool.exe" begins with
  // neither "c:/windows/" nor "/windows/system32/". Explorer.EXE and velk-daemon.exe lie in no
  // protected folder and are recognised without a prefix. The last two rows repeat an unprotected
  // image with pid 1 and with this process's own pid, showing that the pid alone is enough.
  const Case cases[] = {
      {4242, "C:\\Windows\\System32\\svchost.exe", kRemovalProtected},  // the prefix c:/windows/
      {4242, "D:\\Windows\\System32\\tool.exe", kRemovalNotAvailable},  // another drive: no prefix
      {4242, "E:\\windows\\system32\\tool.exe", kRemovalNotAvailable},
      {4242, "/windows/system32/tool.exe", kRemovalProtected},
      {4242, "/usr/lib/systemd/systemd-journald", kRemovalProtected},
      {4242, "D:\\Tools\\Explorer.EXE", kRemovalProtected},
      {4242, "D:\\Tools\\velk-daemon.exe", kRemovalProtected},
      {4242, "D:\\tools\\notepad2.exe", kRemovalNotAvailable},
      {1, "D:\\tools\\notepad2.exe", kRemovalProtected},
      {4000, "D:\\tools\\notepad2.exe", kRemovalProtected},
  };
  for (const Case& c : cases) EXPECT_EQ(backend.end_by_image(c.pid, c.image), c.answer) << c.image;
}

TEST(ExecutionerStatus, FixedValuesInDeclaredOrder) {
  // Comparing the whole text pins the key order and the fixed wording as well as the values.
  // lastClass has to appear as null, not be left out, while no class is recorded.
  EXPECT_EQ(json::encode(executioner_status()),
            R"({"enabled":false,"confidenceThreshold":0.9,"slmEnabled":false,"backend":"platform_stub",)"
            R"("backendSupport":"stub","liveProcessAllowed":false,"governanceLiveAdmitted":false,)"
            R"("defaultInjectionMethod":"sandbox_rewrite","inFlight":0,"dissolutionsAttempted":0,)"
            R"("dissolutionsSucceeded":0,"dissolutionsFallback":0,"lastClass":null,"enforcement":"Off by default. )"
            R"(When turned on and approved, VELK may stop a confirmed harmful program inside an isolated copy. )"
            R"(The original running program is not changed in this release."})");
}

}  // namespace
}  // namespace velk::skarn
