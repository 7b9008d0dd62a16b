/*
 * Turns a build target into a PlatformHost record with a readable label; platform_host applies the
 * same mapping to the target this program was built for.
 */
#include "commands/host/host_commands.h"

#include <string>

namespace velk::commands {

PlatformHost platform_host_of(platform::BuildTarget target) {
  const std::string arch(target.arch);
  std::string label;
  if (target.os == "windows") {
    label = arch == "x86_64" ? "Windows Intel" : "Windows " + arch;
  } else if (target.os == "linux") {
    label = "Linux " + arch;
  } else if (target.os == "macos") {
    label = "macOS " + arch;
  } else {
    // os still keeps the target's own name here; only the label says Unknown.
    label = "Unknown " + arch;
  }
  PlatformHost host;
  host.label = label;
  host.os = std::string(target.os);
  host.arch = arch;
  host.detail = "arch=" + arch + "; lipo=NotApplicable";
  return host;
}

PlatformHost platform_host() { return platform_host_of(platform::build_target()); }

}  // namespace velk::commands
