#include "skarn/cli/skarn_cli.h"

#include <array>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace velk {

int run_skarn_cli(const std::vector<std::string>& args) {
  static constexpr std::array<std::string_view, 5> kCommands = {"status", "suspicion", "disable-removal",
                                                                "emergency-stop", "clear-stop"};
  if (!args.empty()) {
    for (std::string_view command : kCommands) {
      if (args.front() == command) {
        // The self-defence controller is not part of this build yet: say so
        // rather than pretend the command ran.
        fmt::print(stderr, "skarn {}: the self-defence layer is not available in this build\n", command);
        return 1;
      }
    }
  }
  fmt::print(stderr, "{}\n", kSkarnUsage);
  return 2;
}

}  // namespace velk
