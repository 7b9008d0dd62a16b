// Standard input as a person at a console types into it: whether it is an
// interactive terminal, and one line read from it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "velk/platform/facility.h"

namespace velk::platform {

// Lines longer than this are cut: the rest of the line is read and dropped.
inline constexpr std::size_t kMaxConsoleLineBytes = 4096;

class ConsoleInput {
 public:
  virtual ~ConsoleInput() = default;
  // True when standard input is an interactive terminal (a console on
  // Windows), false for a file, a pipe, a closed handle or any error.
  virtual bool stdin_is_terminal() = 0;
  // One line from standard input without its line end, in UTF-8, at most
  // `max_bytes` of it kept. Nothing at end of input before any character or
  // on a read error.
  virtual std::optional<std::string> read_line(std::size_t max_bytes = kMaxConsoleLineBytes) = 0;
  // One line typed with echo off (a password): the terminal's echo
  // (ENABLE_ECHO_INPUT of the console mode on Windows) is switched off,
  // `prompt` called (it shows the prompt: only now may the person type), the
  // line read as read_line reads it, the saved mode restored, and a line
  // feed written to standard error in place of the unechoed Enter. Nothing
  // when standard input is no terminal or its mode cannot be changed (the
  // saved mode is restored then, and `prompt` is still called, nothing being
  // read), and on end of input or a read error. The buffer is sized for
  // `max_bytes` at once, so it never leaves copies of the line behind as it
  // grows.
  virtual std::optional<std::string> read_hidden_line(std::size_t max_bytes, const std::function<void()>& prompt) = 0;
};

inline ConsoleInput& console_input() { return current<ConsoleInput>(); }

}  // namespace velk::platform
