// The network programs of both builds with their argument vectors.
#include <string>

#include "velk/platform/network_config.h"

namespace velk::platform {

// Turns a network tool and a host into a program, its argument list and a one-line text of the
// command, starting nothing itself; a tool without an entry yields nullopt.
std::optional<ToolRun> windows_tool_run(NetworkTool tool, std::string_view host) {
  const std::string h(host);
  switch (tool) {
    case NetworkTool::Ping:
      return ToolRun{"ping.exe", true, {"-n", "4", "-w", "3000", h}, "ping -n 4 -w 3000 " + h};
    case NetworkTool::Trace:
      return ToolRun{"tracert.exe", true, {"-d", "-h", "20", "-w", "2000", h}, "tracert -d -h 20 -w 2000 " + h};
    // Has no Windows command, so callers must handle nullopt.
    case NetworkTool::Reachability:
      break;
  }
  return std::nullopt;
}

std::optional<ToolRun> host_tool_run(NetworkTool tool, std::string_view host) {
  const std::string h(host);
  switch (tool) {
    case NetworkTool::Ping:
      // "--" ends the options, so a host starting with a dash stays an operand; the text omits it.
      // -W takes seconds, unlike the milliseconds of Windows -w.
      return ToolRun{"/usr/bin/ping", false, {"-c", "4", "-W", "3", "--", h}, "ping -c 4 -W 3 " + h};
    case NetworkTool::Trace:
      return ToolRun{"/usr/bin/traceroute", false, {"-n", "-m", "20", "-w", "2", "--", h}, "traceroute -n -m 20 -w 2 " + h};
    case NetworkTool::Reachability:
      return ToolRun{"/usr/bin/ping", false, {"-c", "2", "-W", "3", "--", h}, "ping -c 2 -W 3 " + h};
  }
  return std::nullopt;
}

}  // namespace velk::platform
