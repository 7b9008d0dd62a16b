#include "scanning/rules/scan_roots.h"

#include <string>
#include <system_error>
#include <thread>

#include <velk/platform/folders.h>
#include "velk/platform/thread_name.h"

#include "support/env.h"

namespace velk {

namespace fs = std::filesystem;

std::vector<fs::path> default_scan_roots() {
  const auto& folders = platform::folders();
  const fs::path profile = folders.get(platform::KnownFolder::UserProfile);
  fs::path temp;
  if (auto v = env_value("TEMP"); v && !v->empty()) {
    temp = *v;
  } else {
    temp = folders.get(platform::KnownFolder::LocalAppData) / "Temp";
  }
  // C:\Users\Public lies beside the user's own profile folder; C:\Windows\Temp
  // is the machine's temporary folder, which the platform answers here.
  return {profile / "Downloads", profile / "Desktop", temp, profile.parent_path() / "Public",
          folders.get(platform::KnownFolder::Temp)};
}

void spawn_background_resume() {
  try {
    std::thread([] {
      velk::platform::name_this_thread(kBackgroundResumeThreadName);
      // Nothing is queued in this build: the resume ends at once.
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread nothing is resumed; the next start tries again.
  }
}

}  // namespace velk
