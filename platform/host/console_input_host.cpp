#include <termios.h>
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
  std::optional<std::string> read_hidden_line(std::size_t max_bytes, const std::function<void()>& prompt) override {
    const auto show = [&prompt] {
      if (prompt) prompt();
    };
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
      show();
      return std::nullopt;
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSANOW keeps what was typed ahead.
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
      (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
      show();
      return std::nullopt;
    }
    // Echo is off: only now is the person asked to type.
    show();
    std::optional<std::string> line = read_line(max_bytes);
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    (void)!::write(STDERR_FILENO, "\n", 1);
    return line;
  }

  std::optional<std::string> read_line(std::size_t max_bytes) override {
    std::string line;
    line.reserve(max_bytes < (1u << 20) ? max_bytes : (1u << 20));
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
