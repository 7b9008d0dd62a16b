#include "protection/resident/resident_runtime.h"

#include <cstdio>
#include <cstdlib>

#include <velk/platform/environment.h>

#include "protection/resident/resident.h"
#include "support/paths.h"

namespace velk {

std::filesystem::path user_home_dir() { return paths::user_home_dir(); }

std::filesystem::path dravik_dir() { return resident_runtime_dir() / "dravik"; }

FanotifyHelperStatus placeholder_helper_status(std::string_view statement) {
  FanotifyHelperStatus s;
  s.platform = "windows";
  s.helper_name = "velk-fanotify-helper";
  s.fail_open = true;
  s.deadline_ms = 80;
  s.statement = std::string(statement);
  return s;
}

void set_resident_runtime_env(const std::filesystem::path& dir) {
  const std::string value = dir.string();
  // Aborting instead of returning keeps a caller from carrying on with the old runtime folder in
  // the belief that it was moved.
  if (!platform::environment().set(kResidentRuntimeVariable, value)) {
    std::fprintf(stderr, "could not set %s to %s\n", kResidentRuntimeVariable, value.c_str());
    std::abort();
  }
}

}  // namespace velk
