// Runs one of our programs with its standard input on a pseudo-terminal, as
// a person at a console would, for end-to-end tests of hidden entries. This
// machine's build only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "velk/testing/child_process.h"

namespace velk::testing {

class TerminalChild {
 public:
  // Starts `start.program` in a session of its own whose controlling
  // terminal is a new pseudo-terminal, on its standard input; standard
  // output and error go to `start.out` and `start.err` (files, created or
  // emptied). `start.in` is not used.
  explicit TerminalChild(const ChildStart& start);
  ~TerminalChild();  // stops a child that still runs
  TerminalChild(const TerminalChild&) = delete;
  TerminalChild& operator=(const TerminalChild&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits until the terminal no longer echoes what is typed (the program
  // reads a hidden entry); false when `limit` passed first.
  bool wait_for_echo_off(std::chrono::milliseconds limit);
  // Types `text` on the terminal.
  void type(std::string_view text);
  // The child's exit code, or 128 + the signal; nothing when it has not
  // ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Everything the terminal showed so far (the echo of what was typed).
  std::string screen();

 private:
  void drain();
  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string screen_;
};

}  // namespace velk::testing
