// Standard input as a console: a pipe is no terminal, and lines are read one
// at a time, bounded, without their line ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include <velk/platform/console_input.h>

namespace velk::platform {
namespace {

// Puts the read end of a pipe holding `text` in place of standard input for
// the life of the object.
class PipedStdin {
 public:
  explicit PipedStdin(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~PipedStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST(ConsoleInput, APipeIsNoTerminalAndItsLinesAreReadBounded) {
  PipedStdin in("yes\r\n" + std::string(10, 'x') + "\nrest\nlast");
  ConsoleInput& console = console_input();
  EXPECT_FALSE(console.stdin_is_terminal());
  EXPECT_EQ(console.read_line(kMaxConsoleLineBytes), "yes");
  EXPECT_EQ(console.read_line(4), "xxxx") << "the rest of a long line is dropped";
  EXPECT_EQ(console.read_line(kMaxConsoleLineBytes), "rest") << "and the next line is whole";
  EXPECT_EQ(console.read_line(kMaxConsoleLineBytes), "last");
  EXPECT_EQ(console.read_line(kMaxConsoleLineBytes), std::nullopt);
}

}  // namespace
}  // namespace velk::platform
