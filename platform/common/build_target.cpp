// The build's target, from the compiler's predefined macros; shared by every
// build of the platform layer.
#include "velk/platform/build_target.h"

namespace velk::platform {

BuildTarget build_target() {
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  constexpr std::string_view arch = "x86";
#elif defined(__arm__)
  constexpr std::string_view arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr std::string_view arch = "riscv64";
#else
  constexpr std::string_view arch = "unknown";
#endif

#if defined(_WIN32)
  constexpr std::string_view os = "windows";
#elif defined(__linux__)
  constexpr std::string_view os = "linux";
#elif defined(__APPLE__)
  constexpr std::string_view os = "macos";
#else
  constexpr std::string_view os = "unknown";
#endif
  return {os, arch};
}

}  // namespace velk::platform
