// Standard input as a console: a pipe is no terminal, and lines are read one
// at a time, bounded, without their line ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

TEST(ConsoleInput, AHiddenLineNeedsATerminal) {
  PipedStdin in("secret\n");
  int prompts = 0;
  EXPECT_EQ(console_input().read_hidden_line(64, [&] { ++prompts; }), std::nullopt);
  EXPECT_EQ(prompts, 1) << "the prompt is shown even so";
  EXPECT_EQ(console_input().read_line(64), "secret") << "nothing was taken";
}

// A pseudo-terminal in place of standard input for the life of the object.
class TerminalStdin {
 public:
  TerminalStdin() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(slave, STDIN_FILENO);
    ::close(slave);
  }
  ~TerminalStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(master_);
  }
  int master() const { return master_; }

 private:
  int master_ = -1;
  int saved_ = -1;
};

TEST(ConsoleInput, AHiddenLineIsReadWithoutEchoAndTheModeComesBack) {
  TerminalStdin terminal;
  termios before{};
  ASSERT_EQ(::tcgetattr(STDIN_FILENO, &before), 0);
  ASSERT_NE(before.c_lflag & ECHO, 0u);
  ASSERT_EQ(::write(terminal.master(), "  pass word \n", 13), 13);
  // The prompt comes only once echo is off.
  std::vector<bool> echo_at_prompt;
  const auto prompt = [&] {
    termios now{};
    EXPECT_EQ(::tcgetattr(STDIN_FILENO, &now), 0);
    echo_at_prompt.push_back((now.c_lflag & ECHO) != 0);
  };
  EXPECT_EQ(console_input().read_hidden_line(64, prompt), "  pass word ");
  EXPECT_EQ(echo_at_prompt, std::vector<bool>{false});
  termios after{};
  ASSERT_EQ(::tcgetattr(STDIN_FILENO, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  // The line was typed before echo went off, so its echo is the terminal's
  // own; what is typed while the read waits is not echoed.
  std::thread typist([&] {
    for (int i = 0; i < 2000; ++i) {
      termios now{};
      if (::tcgetattr(terminal.master(), &now) == 0 && (now.c_lflag & ECHO) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)!::write(terminal.master(), "hidden\n", 7);
  });
  EXPECT_EQ(console_input().read_hidden_line(64, prompt), "hidden");
  EXPECT_EQ(echo_at_prompt, (std::vector<bool>{false, false}));
  typist.join();
  ::fcntl(terminal.master(), F_SETFL, O_NONBLOCK);
  std::string screen;
  char buf[256];
  for (ssize_t n; (n = ::read(terminal.master(), buf, sizeof buf)) > 0;) screen.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(screen.find("hidden"), std::string::npos) << screen;
}

}  // namespace
}  // namespace velk::platform
