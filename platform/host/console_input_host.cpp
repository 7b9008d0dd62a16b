#include <unistd.h>

#include <cerrno>

#include "velk/platform/console_input.h"

namespace velk::platform {
namespace {

class HostConsoleInput final : public ConsoleInput {
 public:
  bool stdin_is_terminal() override { return ::isatty(STDIN_FILENO) == 1; }

  // Reads byte by byte straight from the descriptor, so that nothing past
  // the line is taken from the terminal.
  std::optional<std::string> read_line(std::size_t max_bytes) override {
    std::string line;
    bool any = false;
    for (;;) {
      char c = 0;
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      any = true;
      if (c == '\n') break;
      if (line.size() < max_bytes) line.push_back(c);
    }
    if (!any) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
};

}  // namespace

template <>
ConsoleInput& host_instance<ConsoleInput>() {
  static HostConsoleInput instance;
  return instance;
}

}  // namespace velk::platform
