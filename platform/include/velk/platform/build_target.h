// The operating system and processor this program was built for: a fact of
// the build, the same on every call.
#pragma once

#include <string_view>

namespace velk::platform {

struct BuildTarget {
  // "windows", "linux", "macos" or "unknown".
  std::string_view os;
  // "x86_64", "aarch64", "x86", "arm", "riscv64" or "unknown".
  std::string_view arch;
};

BuildTarget build_target();

}  // namespace velk::platform
